// What the program sets up in its own process before anything else runs.
#pragma once

namespace base {

// Raises the soft limit on open files to the hard one and keeps the allocator to two arenas; see
// the reasons where it is done. Call it first thing in main, before any thread starts. Failures are
// ignored: the program works without either, only slower or with more memory.
void PrepareProcess();

}  // namespace base
