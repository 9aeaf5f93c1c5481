// The instance lock and the raise socket.
#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/oserror.h"
#include "base/path.h"
#include "shell/app.h"

namespace shell {

const base::Error ErrAlreadyRunning = base::Error::Sentinel("Quorvel is already running");

namespace {

constexpr std::string_view kLockFile = "brimstow.lock";
// How long a second start waits for the first one to write its process id after taking the lock.
constexpr auto kPidWait = std::chrono::milliseconds(500);
// How long a second start keeps trying to reach a window that does not listen yet.
constexpr auto kConnectRetry = std::chrono::seconds(2);
// How long the window waits for a request once a peer connected.
constexpr int kRequestTimeoutMs = 1000;
constexpr size_t kMaxStartupIdBytes = 256;

// A startup notification id as desktops make them: printable ASCII without spaces, and short.
// Anything else is dropped rather than handed to the toolkit.
bool ValidStartupId(std::string_view id) {
  if (id.size() > kMaxStartupIdBytes) return false;
  for (char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// The process id written in the lock file, 0 when it cannot be read.
pid_t ReadPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return 0;
  return pid;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Waits until fd is readable or wake_fd is (or the time is up): false unless fd is.
bool WaitReadable(int fd, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t n = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    const int r = ::poll(fds, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (n == 2 && fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

// Reads one line (without its newline) of at most max bytes, waiting up to timeout_ms for each part.
std::optional<std::string> ReadLine(int fd, int wake_fd, int timeout_ms, size_t max) {
  std::string line;
  while (line.size() <= max) {
    if (!WaitReadable(fd, wake_fd, timeout_ms)) return std::nullopt;
    char buf[128];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    if (const size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return std::nullopt;
}

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<std::string> DataDir() {
  auto config = ConfigDir();
  if (!config) return std::unexpected(config.error());
  return base::JoinPath({*config, "Brimstow"});
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Take(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return base::Fail(base::OsError("mkdir", data_dir, ec.value()));
  const std::string path = base::JoinPath({data_dir, std::string(kLockFile)});
  // Close-on-exec: a command the program starts (xdg-open, udisksctl) must not keep the lock alive
  // after the program ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::OsError("open", path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return base::Fail(base::OsError("lock", path, err));
    }
    // The holder writes its id right after it took the lock; a start that raced it waits a moment.
    pid_t pid = ReadPid(fd);
    for (auto end = std::chrono::steady_clock::now() + kPidWait; pid == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pid = ReadPid(fd);
    }
    ::close(fd);
    if (pid == 0) return base::Fail(ErrAlreadyRunning);
    return base::Fail(
        base::Error::WrapAs(fmt::format("{} (process {})", ErrAlreadyRunning.message(), pid), ErrAlreadyRunning));
  }
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::OsError("write", path, err));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

std::string RaiseSocketPath(const std::string& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return "";
  const std::string path = base::JoinPath(
      {runtime, fmt::format("quorvel-{}.sock", base::Sha256Hex(base::CleanPath(data_dir)).substr(0, 16))});
  sockaddr_un addr;
  return FillAddress(path, addr) ? path : "";
}

base::Result<std::unique_ptr<RaiseListener>> RaiseListener::Listen(const std::string& path, OnRaise on_raise) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return base::Fail(fmt::format("cannot listen at {}: the path is too long", path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::OsError("socket", path, errno));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::OsError("remove", path, err));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::OsError("listen", path, err));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(base::OsError("eventfd", path, err));
  }
  return std::unique_ptr<RaiseListener>(new RaiseListener(path, fd, wake, std::move(on_raise)));
}

RaiseListener::RaiseListener(std::string path, int fd, int wake_fd, OnRaise on_raise)
    : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd), on_raise_(std::move(on_raise)) {
  thread_ = std::thread([this] { Serve(); });
}

RaiseListener::~RaiseListener() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void RaiseListener::Serve() {
  for (;;) {
    if (!WaitReadable(fd_, wake_fd_, -1)) {
      // Woken by the destructor, or the socket failed: either way there is nothing more to serve.
      pollfd wake{wake_fd_, POLLIN, 0};
      if (::poll(&wake, 1, 0) != 0) return;
      continue;
    }
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Only the user who runs the window may bring it to the front.
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool same_user = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
    if (same_user) {
      auto line = ReadLine(conn, wake_fd_, kRequestTimeoutMs, 8 + kMaxStartupIdBytes);
      if (line && (*line == "raise" || line->starts_with("raise "))) {
        std::string id = line->size() > 6 ? line->substr(6) : std::string();
        if (!ValidStartupId(id)) id.clear();
        on_raise_(id);
        (void)SendAll(conn, "ok\n");
      }
    }
    ::close(conn);
  }
}

base::Status AskToRaise(const std::string& path, const std::string& startup_id, std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return base::Fail("no window of Quorvel can be reached: there is no runtime folder");
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  const auto connect_deadline = std::min(deadline, start + kConnectRetry);
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::OsError("socket", path, errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(fd);
    if ((err != ENOENT && err != ECONNREFUSED && err != EINTR) ||
        std::chrono::steady_clock::now() >= connect_deadline) {
      return base::Fail(base::Error::Wrap("no window of Quorvel answers", base::OsError("connect", path, err)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string request =
      ValidStartupId(startup_id) && !startup_id.empty() ? "raise " + startup_id + "\n" : "raise\n";
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  std::optional<std::string> answer;
  if (SendAll(fd, request)) answer = ReadLine(fd, -1, static_cast<int>(std::max<int64_t>(left.count(), 1)), 16);
  ::close(fd);
  if (answer != "ok") return base::Fail("the window of Quorvel did not answer");
  return base::Ok();
}

}  // namespace shell
