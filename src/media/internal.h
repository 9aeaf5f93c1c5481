// Shared by the module's files; not for other modules.
#pragma once

#ifndef QUORVEL_MEDIA_INTERNAL
#error "internal to the media module: other modules include media/media.h"
#endif

namespace media {

// Sets libexiv2 up once per process before its first use: its XMP parser initialised (required
// before threads use it), BMFF files (CR3, HEIF) enabled, and its warnings muted, since a broken
// file is an expected input here and not news for standard error.
void InitExiv2();

}  // namespace media
