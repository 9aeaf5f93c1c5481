// The program's entry point: everything happens in the shell.
#include <sys/resource.h>

#include "shell/shell.h"

int main(int argc, char** argv) {
  // A backup keeps every copy it has written open until the copies are made durable together, and
  // the more share one commit the faster the drives go: the soft limit on open files (often 1024)
  // is raised to the hard one. Without it the backups still work, in smaller groups.
  if (struct rlimit rl {}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return shell::Main(argc, argv, shell::EmbeddedAssets());
}
