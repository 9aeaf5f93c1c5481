// One program per library. A lock file beside the library, held with flock for the life of the
// process (the kernel lets go of it when the process ends, however it ends), keeps a second program
// from writing the same library or watching the same volumes; a small local socket lets a second
// start of the window ask the first one to come to the front instead.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace shell {

// "Quorvel is already running": the lock is held by another process.
extern const base::Error ErrAlreadyRunning;

// The data folder the library lives in: ConfigDir() plus "Brimstow".
base::Result<std::string> DataDir();

class InstanceLock {
 public:
  // Takes the lock on <data_dir>/brimstow.lock without waiting (creating the folder and the file)
  // and writes this process's id into the file. When another process holds it, fails with
  // ErrAlreadyRunning as "Quorvel is already running (process N)"; other failures say which call
  // failed on which path.
  static base::Result<std::unique_ptr<InstanceLock>> Take(const std::string& data_dir);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Lets go of the lock. The file stays: removing it would let a third start lock a new file
  // while a second still waits on the old one.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Where the window of the program that holds the lock on data_dir listens for a second start:
// $XDG_RUNTIME_DIR/quorvel-<16 hex digits of the data folder's SHA-256>.sock. "" when there is no
// runtime folder or the path does not fit a socket address.
std::string RaiseSocketPath(const std::string& data_dir);

// The window's side of the socket: a thread that accepts one short request at a time.
class RaiseListener {
 public:
  // Called on the listener's thread with the startup notification id the second start was given
  // by the desktop ("" when none).
  using OnRaise = std::function<void(const std::string& startup_id)>;

  // Listens at path, replacing a socket that a process which died left behind (only the holder of
  // the instance lock calls this, so nobody else listens there). A request from another user is
  // refused. REQUIRES: the caller holds the InstanceLock the path belongs to.
  static base::Result<std::unique_ptr<RaiseListener>> Listen(const std::string& path, OnRaise on_raise);

  RaiseListener(const RaiseListener&) = delete;
  RaiseListener& operator=(const RaiseListener&) = delete;
  // Stops listening, joins the thread and removes the socket.
  ~RaiseListener();

 private:
  RaiseListener(std::string path, int fd, int wake_fd, OnRaise on_raise);
  void Serve();

  const std::string path_;
  const int fd_;
  const int wake_fd_;  // an eventfd written by the destructor to end the thread's poll
  const OnRaise on_raise_;
  std::thread thread_;
};

// Asks the window listening at path to come to the front and to finish the desktop's startup
// notification startup_id. Retries for a moment while nobody listens yet (the first start may be
// starting), then waits up to timeout in all for the window's "ok". Fails when no window answers.
base::Status AskToRaise(const std::string& path, const std::string& startup_id,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace shell
