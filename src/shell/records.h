// The JSON forms of the shell's own records (see base/record.h).
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <string_view>
#include <tuple>

#include "base/record.h"
#include "card/records.h"
#include "shell/app.h"

namespace base {

template <>
struct Record<shell::AppInfo> {
  using A = shell::AppInfo;
  static constexpr std::string_view kName = "AppInfo";
  static constexpr auto kFields = std::tuple{
      Plain("version", &A::Version), Plain("logPath", &A::LogPath), Plain("dataDir", &A::DataDir),
      Plain("build", &A::Build),     Plain("updates", &A::Updates),
  };
};

// The volume's keys, then its space and whether this library already uses it.
template <>
struct Record<shell::ExternalDrive> {
  using D = shell::ExternalDrive;
  static constexpr std::string_view kName = "ExternalDrive";
  static constexpr auto kFields = std::tuple{
      Inline(&D::Volume),
      Plain("free", &D::Free),
      Plain("total", &D::Total),
      Plain("inUse", &D::InUse),
  };
};

}  // namespace base
