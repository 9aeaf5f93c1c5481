// The JSON form of a volume (see base/record.h), as the front end and the bridge's arguments
// spell it.
#pragma once

#include <string_view>
#include <tuple>

#include "base/record.h"
#include "card/card.h"

namespace base {

template <>
struct Record<card::Volume> {
  using V = card::Volume;
  static constexpr std::string_view kName = "Volume";
  static constexpr auto kFields = std::tuple{
      Plain("path", &V::Path),
      Plain("name", &V::Name),
      Plain("uuid", &V::UUID),
      Plain("capacity", &V::Capacity),
      Plain("removable", &V::Removable),
      Plain("internal", &V::Internal),
      Plain("solidState", &V::SolidState),
  };
};

}  // namespace base
