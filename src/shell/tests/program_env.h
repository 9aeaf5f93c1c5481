// What the tests that start the built program share: the environment it runs in, and the argument
// and environment lists posix_spawn takes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace shelltest {

// The environment of the program under test: its folders (config, state, vols) in `dir`, made
// here, and nothing of the caller's desktop or settings (no XDG_*, QUORVEL_*, DISPLAY or
// WAYLAND_DISPLAY of its own). A token, when not empty, is the one it must be called with.
inline std::vector<std::string> ProgramEnvironment(const std::string& dir, std::string_view token = {}) {
  for (const char* sub : {"config", "state", "vols"}) std::filesystem::create_directories(dir + "/" + sub);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (v.starts_with("XDG_") || v.starts_with("QUORVEL_") || v.starts_with("DISPLAY=") ||
        v.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
  env.push_back("XDG_STATE_HOME=" + dir + "/state");
  env.push_back("QUORVEL_VOLUMES_DIR=" + dir + "/vols");
  if (!token.empty()) env.push_back("QUORVEL_TOKEN=" + std::string(token));
  return env;
}

// The null-terminated list of pointers posix_spawn takes for argv or envp; they point into
// `strings`, which must outlive the list and not change while it is used.
inline std::vector<char*> SpawnPointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace shelltest
