#include "backup/testing.h"

namespace backup::testing {

// The service's friend: the one place that reaches its parts.
struct Access {
  static Library& lib(Service& s) { return *s.lib_; }
  static Locations& locations(Service& s) { return *s.locations_; }
};

Library& LibraryOf(Service& s) { return Access::lib(s); }
Locations& LocationsOf(Service& s) { return Access::locations(s); }

}  // namespace backup::testing
