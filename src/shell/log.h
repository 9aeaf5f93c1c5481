// The program's log: one file, mirrored to standard error, every line stamped with the local date
// and time. There are no levels.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace shell {

// A log larger than this is moved aside at start.
inline constexpr int64_t kLogRotateBytes = 5 * 1024 * 1024;

// Moves the file at path to path + ".1", replacing an older ".1", when it is larger than limit
// bytes; a file of exactly limit bytes, or none, stays. Fails only when the rename fails.
base::Status RotateLog(const std::string& path, int64_t limit_bytes = kLogRotateBytes);

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Creates the log's folder (0755), rotates the file and opens it for appending (0644). On a
  // failure the log keeps writing to standard error only, and the error says why.
  base::Status Open(const std::string& path);

  // Writes "YYYY/MM/DD hh:mm:ss message" to standard error and then to the file, as one line.
  // Any thread; lines never interleave.
  void Line(std::string_view message);

  // Stops writing to standard error (tests that read the file only).
  void SetMirror(bool on);

 private:
  // mu_ guards file_ and mirror_, and serialises writes; nothing else is taken while it is held.
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  bool mirror_ = true;
};

// The process's log.
Logger& Log();

// Log().Line(message).
void LogLine(std::string_view message);

}  // namespace shell
