// One program per library: the lock beside the library, and the socket through which a second start
// of the window asks the first to come to the front.
#include "shell/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "shell/tests/fakes.h"

namespace shell {
namespace {

using testing::TempDir;
using testing::WaitUntil;

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InstanceLock, isTakenOnceAndFreeAgainWhenItsHolderLetsGo) {
  TempDir dir;
  const std::string data = dir / "config/Brimstow";
  auto first = InstanceLock::Take(data);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ReadFile(data + "/brimstow.lock"), fmt::format("{}\n", ::getpid()));

  // flock belongs to the open file, so a second take in the same process is refused as another
  // process's would be.
  auto second = InstanceLock::Take(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), fmt::format("Quorvel is already running (process {})", ::getpid()));

  first->reset();
  auto third = InstanceLock::Take(data);
  ASSERT_TRUE(third) << third.error().message();
}

TEST(InstanceLock, aFileLeftByAProcessThatDiedIsTakenOver) {
  TempDir dir;
  std::ofstream(dir / "brimstow.lock") << "999999999\nleft over\n";
  auto lock = InstanceLock::Take(dir.path());
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(ReadFile(dir / "brimstow.lock"), fmt::format("{}\n", ::getpid()));
}

TEST(InstanceLock, aFolderThatCannotBeMadeIsAnErrorOfItsOwn) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto lock = InstanceLock::Take(dir / "file/Brimstow");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(base::Is(lock.error(), ErrAlreadyRunning));
  EXPECT_TRUE(lock.error().message().starts_with("mkdir " + (dir / "file/Brimstow") + ": ")) << lock.error().message();
}

class Raise : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "raise.sock"; }
  std::unique_ptr<RaiseListener> Listen() {
    auto l = RaiseListener::Listen(path_, [this](const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
    });
    EXPECT_TRUE(l) << l.error().message();
    return l ? std::move(*l) : nullptr;
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

  TempDir dir_;
  std::string path_;
  std::mutex mu_;  // guards ids_
  std::vector<std::string> ids_;
};

TEST(RaiseSocketPath, isOnePerLibraryInTheRuntimeFolder) {
  TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::string a = RaiseSocketPath("/home/ann/.config/Brimstow");
  EXPECT_TRUE(a.starts_with(dir.path() + "/quorvel-")) << a;
  EXPECT_TRUE(a.ends_with(".sock")) << a;
  EXPECT_EQ(a.size(), dir.path().size() + std::string("/quorvel-0123456789abcdef.sock").size());
  EXPECT_EQ(RaiseSocketPath("/home/ann/.config/Brimstow/"), a) << "the same folder";
  EXPECT_NE(RaiseSocketPath("/home/bob/.config/Brimstow"), a);
  setenv("XDG_RUNTIME_DIR", ("/" + std::string(120, 'r')).c_str(), 1);
  EXPECT_EQ(RaiseSocketPath("/x"), "") << "too long for a socket address";
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(RaiseSocketPath("/x"), "");
}

TEST_F(Raise, theWindowIsAskedWithTheDesktopsStartupIdAndAnswers) {
  // A socket left by a window that died is replaced.
  std::ofstream(path_) << "stale";
  auto listener = Listen();
  ASSERT_TRUE(listener);
  EXPECT_TRUE(AskToRaise(path_, "gnome-shell/Quorvel/2211-3-host_TIME1234"));
  EXPECT_TRUE(AskToRaise(path_, ""));
  // An id the toolkit should not be handed is dropped, the request still raises.
  EXPECT_TRUE(AskToRaise(path_, "two words"));
  EXPECT_TRUE(AskToRaise(path_, std::string(300, 'x')));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"gnome-shell/Quorvel/2211-3-host_TIME1234", "", "", ""}));
  listener.reset();
  EXPECT_FALSE(fs::exists(path_)) << "the socket goes with its window";
}

TEST_F(Raise, withoutAWindowThatAnswersTheAskFails) {
  // It retries connecting for a moment, not for the whole of its time-out.
  constexpr auto kTimeout = std::chrono::seconds(120);
  const auto start = std::chrono::steady_clock::now();
  auto none = AskToRaise(path_, "", kTimeout);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no window of Quorvel answers: connect " + path_ + ": no such file or directory");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout / 4) << "it stops retrying";

  // A socket that takes connections but never answers.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto silent = AskToRaise(path_, "", std::chrono::milliseconds(300));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "the window of Quorvel did not answer");
  ::close(fd);
}

TEST_F(Raise, anotherUsersRequestIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "asking as another user needs root";
  auto listener = Listen();
  ASSERT_TRUE(listener);
  // The socket is reachable for everyone here, so that only the listener's own check stands.
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls until _exit: the parent has threads.
    if (::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    // The window may close the connection before the request is even written.
    (void)::send(fd, "raise\n", 6, MSG_NOSIGNAL);
    char buf[8];
    ::_exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 6);  // closed (or reset) without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(Ids().empty());
  EXPECT_TRUE(AskToRaise(path_, "")) << "the user's own start still raises";
  EXPECT_TRUE(WaitUntil([&] { return Ids().size() == 1; }));
}

}  // namespace
}  // namespace shell
