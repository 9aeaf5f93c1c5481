#include "testing/testing.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

namespace quorvel::testing {

namespace fs = std::filesystem;

bool IsRoot() { return ::geteuid() == 0; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace quorvel::testing
