#include "base/process.h"

#include <malloc.h>
#include <sys/resource.h>

namespace base {

void PrepareProcess() {
  // A backup keeps every copy it has written open until the copies are made durable together, and
  // the more share one commit the faster the drives go: the soft limit on open files (often 1024)
  // is raised to the hard one. Without it the backups still work, in smaller groups.
  if (struct rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // glibc gives each thread that allocates an arena of its own, up to eight per core, and every
  // arena keeps memory it once held. A backup runs many threads (its copy lanes, the callers that
  // make its drive calls, its read-backs), and their arenas made about 4 MiB of what a backup of
  // many small files takes. The copies' large buffers come from the engine's own pool, so
  // the threads seldom allocate at the same moment and two arenas cost no speed.
  (void)::mallopt(M_ARENA_MAX, 2);
}

}  // namespace base
