// Test doubles of the shell: a desktop that records events and answers dialogs from a script, a
// temporary folder, and polling with a deadline.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "shell/desktop.h"
#include "testing/testing.h"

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

using quorvel::testing::TempDir;
using quorvel::testing::WaitUntil;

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

// A request written by hand on a socket of its own, for bodies no ordinary client sends: the head
// as given, then `body_bytes` of body (a JSON array holding one long string) in 64 KiB pieces,
// chunk-encoded or not. Sending stops at the first failure (the server closed the connection).
struct RawAnswer {
  int status = 0;    // 0: the server closed without an answer
  int64_t sent = 0;  // body bytes the server took before sending failed
};
inline RawAnswer SendRaw(int port, const std::string& head, int64_t body_bytes, bool chunked) {
  RawAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto send_all = [&](std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  bool open = send_all(head);
  constexpr int64_t kPiece = 64 * 1024;
  for (int64_t at = 0; open && at < body_bytes;) {
    const int64_t n = std::min(kPiece, body_bytes - at);
    std::string part(static_cast<size_t>(n), 'a');
    if (at == 0) part.replace(0, 2, "[\"");
    if (at + n == body_bytes) part.replace(part.size() - 2, 2, "\"]");
    if (chunked) part = fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    open = send_all(part);
    if (open) {
      out.sent += n;
      at += n;
    }
  }
  if (open && chunked) open = send_all("0\r\n\r\n");
  if (open && !chunked) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer.starts_with("HTTP/1.1 ")) out.status = std::atoi(answer.c_str() + 9);
  return out;
}

}  // namespace shell::testing
