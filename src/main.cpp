// Until the window and the bridge exist, the program opens (creating or upgrading) the library in
// the user's data folder and reports what it holds, so that `make run` shows what works so far.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "audit/audit.h"
#include "base/path.h"
#include "store/store.h"

namespace {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string DataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config = (xdg && *xdg) ? xdg : base::JoinPath({HomeDir(), ".config"});
  return base::JoinPath({config, "Brimstow"});
}

}  // namespace

int main() {
  const std::string dir = DataDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    fmt::print(stderr, "cannot create the data folder {}: {}\n", dir, ec.message());
    return 1;
  }
  const std::string path = base::JoinPath({dir, "brimstow.db"});
  auto db = store::Open(path);
  if (!db) {
    if (base::Is(db.error(), store::ErrNewerLibrary)) {
      fmt::print(stderr, "{}\n", db.error().message());
    } else {
      fmt::print(stderr, "cannot open the database: {}\n", db.error().message());
    }
    return 1;
  }
  auto meta = [&](const char* key) {
    auto r = (*db)->QueryRow("SELECT value FROM meta WHERE key = ?", {key});
    return r ? r->Text(0) : std::string();
  };
  auto count = [&](const char* table) {
    auto r = (*db)->QueryRow(std::string("SELECT count(*) FROM ") + table);
    return r ? r->Int(0) : -1;
  };
  const auto chain = audit::Verify(base::Context::Background(), **db);
  fmt::print("Quorvel library {}\n", path);
  fmt::print("  library id      {}\n", meta("library_id"));
  fmt::print("  schema version  {}\n", meta("schema_version"));
  fmt::print("  events {}, locations {}, cards {}, backups {}, audit entries {}\n", count("events"),
             count("locations"), count("cards"), count("backups"), count("audit_log"));
  fmt::print("  audit chain     {}\n", chain ? "intact" : chain.error().message());
  fmt::print("The window and the backup workflow are not part of this build yet.\n");
  return chain ? 0 : 2;
}
