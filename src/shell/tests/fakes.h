// Test doubles of the shell: a desktop that records events and answers dialogs from a script, a
// temporary folder, and polling with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "shell/desktop.h"

namespace shell::testing {

struct Emitted {
  std::string name;
  base::Json payload;
};

class FakeDesktop : public Desktop {
 public:
  void Emit(const std::string& name, const base::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, payload});
    cv_.notify_all();
  }
  base::Result<std::string> Message(const base::Context&, const MessageDialog& d) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(d);
    if (answers_.empty()) return base::Fail("no answer scripted");
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  base::Result<std::string> ChooseFolder(const base::Context&, const std::string& start, const std::string& title,
                                         bool) override {
    std::lock_guard lock(mu_);
    folders_.push_back(start + "|" + title);
    return std::string("/chosen");
  }
  base::Result<std::string> SaveFile(const base::Context&, const std::string& file_name,
                                     const std::string& title) override {
    std::lock_guard lock(mu_);
    saves_.push_back(file_name + "|" + title);
    return save_answer_;
  }
  // What the save dialog answers from now on ("" is a cancel).
  void AnswerSave(std::string path) {
    std::lock_guard lock(mu_);
    save_answer_ = std::move(path);
  }
  std::vector<std::string> Saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

  void Answer(base::Result<std::string> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<Emitted> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  std::vector<MessageDialog> Dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  std::vector<std::string> Folders() const {
    std::lock_guard lock(mu_);
    return folders_;
  }
  // Waits until an event of that name (matching pred) was emitted; returns it.
  std::optional<Emitted> WaitFor(const std::string& name, std::function<bool(const base::Json&)> pred = nullptr,
                                 std::chrono::seconds deadline = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    std::optional<Emitted> found;
    cv_.wait_for(lock, deadline, [&] {
      for (const auto& e : events_) {
        if (e.name == name && (!pred || pred(e.payload))) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable cv_;
  std::vector<Emitted> events_;
  std::vector<MessageDialog> dialogs_;
  std::vector<std::string> folders_;
  std::deque<base::Result<std::string>> answers_;
  std::vector<std::string> saves_;
  std::string save_answer_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-shell-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Points the program's folders (configuration, state, volumes) into dir for the test's life.
class FolderEnv {
 public:
  explicit FolderEnv(const TempDir& dir) {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "state");
    std::filesystem::create_directories(dir / "vols");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    setenv("QUORVEL_VOLUMES_DIR", (dir / "vols").c_str(), 1);
  }
  ~FolderEnv() {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("QUORVEL_VOLUMES_DIR");
  }
};

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace shell::testing
