#include "backup/testing.h"

namespace backup::testing {

// The service's friend: the one place that reaches its parts.
struct Access {
  static Library& lib(Service& s) { return *s.lib_; }
};

Library& LibraryOf(Service& s) { return Access::lib(s); }

}  // namespace backup::testing
