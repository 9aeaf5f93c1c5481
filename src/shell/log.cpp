/*
 * Stamps messages with the local time and writes them to standard error and to one file that is
 * opened for appending. Open creates the folder, rotates an oversized file, and only then swaps
 * the new stream in under the mutex that Line takes, so lines logged before a successful Open
 * reach standard error alone. Log hands the whole process one Logger, and LogLine is the short way
 * to it.
 */
#include "shell/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/fd.h"
#include "base/oserror.h"
#include "base/path.h"

namespace shell {

base::Status RotateLog(const std::string& path, int64_t limit_bytes) {
  struct stat st {};
  // Any failed stat counts as nothing to rotate, which covers the first start, when no log exists
  // yet.
  if (::stat(path.c_str(), &st) != 0) return base::Ok();
  if (st.st_size <= limit_bytes) return base::Ok();
  const std::string older = path + ".1";
  // rename replaces an existing ".1", so there is never more than one older generation.
  if (::rename(path.c_str(), older.c_str()) != 0) {
    return std::unexpected(base::OsError("rename", path, errno));
  }
  return base::Ok();
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

base::Status Logger::Open(const std::string& path) {
  std::error_code ec;
  const std::string dir = base::DirPath(path);
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::OsError("mkdir", dir, ec));
  ::chmod(dir.c_str(), 0755);
  if (auto st = RotateLog(path); !st) return st;
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(base::OsError("open", path, errno));
  std::FILE* f = ::fdopen(fd.get(), "a");
  if (!f) return std::unexpected(base::OsError("open", path, errno));
  // Released only after fdopen succeeded: earlier, a failure would leak the descriptor; without
  // it, both fd and the stream would close it.
  fd.Release();  // the stream owns it now
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = f;
  return base::Ok();
}

void Logger::Line(std::string_view message) {
  // Built before the lock is taken, so two threads' lines can land slightly out of time order.
  std::string line = base::LocalLogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(mu_);
  if (mirror_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

void Logger::SetMirror(bool on) {
  std::lock_guard lock(mu_);
  mirror_ = on;
}

Logger& Log() {
  static Logger* log = new Logger();  // never destroyed: threads may log until the process ends
  return *log;
}

void LogLine(std::string_view message) { Log().Line(message); }

}  // namespace shell
