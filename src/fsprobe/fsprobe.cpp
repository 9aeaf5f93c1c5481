#include "fsprobe/fsprobe.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/path.h"

namespace fsprobe {

const base::Error ErrDriveNotResponding = base::Error::Sentinel("drive not responding");

namespace {

std::string UserName() {
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  // getpwuid_r, since another thread may be reading the password database at the same time.
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return "user";
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The stuck set is never destroyed: a hung access may return, and lift its mark, while the process
// is already running its static destructors.
struct StuckSet {
  std::mutex mu;  // guards keys; held only to read, add or remove one key
  std::set<std::string> keys;
};

StuckSet& Stuck() {
  static StuckSet* set = new StuckSet;
  return *set;
}

}  // namespace

std::string VolumesDir() {
  if (const char* dir = std::getenv("QUORVEL_VOLUMES_DIR"); dir != nullptr && *dir != '\0') {
    return base::CleanPath(dir);
  }
  const std::string user = UserName();
  // Only the mount table's own folders are looked at here, never a drive, so this cannot hang.
  std::string run_media = "/run/media/" + user;
  if (IsDir(run_media)) return run_media;
  return "/media/" + user;
}

std::string VolumeKey(std::string_view path) {
  std::string clean = base::CleanPath(path);
  const std::string volumes = VolumesDir();
  const std::string prefix = volumes == "/" ? volumes : volumes + "/";
  if (clean.size() > prefix.size() && clean.compare(0, prefix.size(), prefix) == 0) {
    const size_t end = clean.find('/', prefix.size());
    if (end != std::string::npos) clean.resize(end);
  }
  return clean;
}

bool IsStuck(std::string_view path) { return detail::StuckKey(VolumeKey(path)); }
void MarkStuck(std::string_view path) { detail::MarkStuck(VolumeKey(path)); }
void ClearStuck(std::string_view path) { detail::ClearStuck(VolumeKey(path)); }

namespace detail {

bool StuckKey(const std::string& key) {
  StuckSet& s = Stuck();
  std::lock_guard lock(s.mu);
  return s.keys.contains(key);
}

void MarkStuck(const std::string& key) {
  StuckSet& s = Stuck();
  std::lock_guard lock(s.mu);
  s.keys.insert(key);
}

void ClearStuck(const std::string& key) {
  StuckSet& s = Stuck();
  std::lock_guard lock(s.mu);
  s.keys.erase(key);
}

base::Error ThreadStartError(const std::system_error& e) {
  return base::Error(std::string("cannot start a drive access: ") + e.what());
}

base::Error OperationThrew(const char* what) { return base::Error(std::string("drive access failed: ") + what); }

}  // namespace detail

}  // namespace fsprobe
