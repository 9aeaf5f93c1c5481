// A marker file comes from whatever drive is plugged in. Whatever bytes it holds, decoding either
// fails with a message or gives a marker that encodes to bytes which decode to the same marker and
// encode to the same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "location/location.h"

namespace {

void Fail(const char* why) {
  std::fprintf(stderr, "marker: %s\n", why);
  std::abort();
}

// A hash without its seq is no audit head (seq 0 means none), so the marker's bytes leave it out.
bool Same(const location::Marker& read, const location::Marker& again) {
  return read.LocationID == again.LocationID && read.Label == again.Label && read.Library == again.Library &&
         read.AuditSeq == again.AuditSeq &&
         (read.AuditSeq == 0 ? again.AuditHash.empty() : read.AuditHash == again.AuditHash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto marker = location::DecodeMarker(text);
  if (!marker) {
    if (marker.error().message().empty()) Fail("a marker refused without a message");
    return 0;
  }
  const std::string encoded = location::EncodeMarker(*marker);
  const auto again = location::DecodeMarker(encoded);
  if (!again) Fail("an encoded marker does not decode");
  if (!Same(*marker, *again)) Fail("a marker changed through encoding and decoding");
  if (location::EncodeMarker(*again) != encoded) Fail("encoding a marker is not stable");
  return 0;
}
