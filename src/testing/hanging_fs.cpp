// The hanging file system: a child process running quorvel_hanging_fs, driven over a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "testing/testing.h"

namespace quorvel::testing {

struct HangingFs::State {
  std::string path;
  std::string skip;
  pid_t pid = -1;
  int commands = -1;  // the child's standard input
  int answers = -1;   // the child's standard output, once it said "ready"
};

namespace {

// One line from fd within the deadline, without its newline; "" when none came.
std::string ReadLine(int fd, std::chrono::milliseconds deadline) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line;
    if (c == '\n') return line;
    line += c;
  }
}

// Waits up to the deadline for the child to end; true when it did.
bool Reap(pid_t pid, std::chrono::milliseconds deadline) {
  return WaitUntil([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, deadline);
}

}  // namespace

HangingFs::HangingFs(const std::string& mount_point, std::vector<std::string> answering_folders)
    : s_(std::make_unique<State>()) {
  std::vector<std::string> args = {mount_point};
  args.insert(args.end(), answering_folders.begin(), answering_folders.end());
  Start(mount_point, args);
}

HangingFs::HangingFs(const std::string& mount_point, Serving serving, const std::string& flip_once)
    : s_(std::make_unique<State>()) {
  std::vector<std::string> args = {"--serve", serving.backing, mount_point};
  if (!flip_once.empty()) args.push_back(flip_once);
  Start(mount_point, args);
}

HangingFs::HangingFs(const std::string& mount_point, PowerLoss power) : s_(std::make_unique<State>()) {
  Start(mount_point, {"--power", power.backing, mount_point, power.scratch});
}

void HangingFs::Start(const std::string& mount_point, const std::vector<std::string>& args) {
  s_->path = mount_point;
  if (!IsRoot()) {
    s_->skip = "not running as root: cannot mount a FUSE file system";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(mount_point, ec);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    s_->skip = "cannot make pipes for the FUSE server";
    return;
  }
  // Made before the fork: the child may only make async-signal-safe calls.
  std::vector<const char*> argv = {QUORVEL_HANGING_FS};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the test process has threads.
    // The server ends with the test, so that a call of the test that hangs on it is aborted.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    s_->skip = "cannot start the FUSE server";
    return;
  }
  s_->pid = pid;
  s_->commands = in[1];
  const std::string said = ReadLine(out[0], std::chrono::seconds(10));
  s_->answers = out[0];
  if (said != "ready") {
    ::close(s_->answers);
    s_->answers = -1;
    s_->skip = said.empty() ? std::string("the FUSE server did not start") : said;
    ::close(s_->commands);
    s_->commands = -1;
    if (!Reap(pid, std::chrono::seconds(2))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    s_->pid = -1;
  }
}

HangingFs::~HangingFs() {
  if (s_->pid < 0) return;
  // The end of its input releases what hangs and unmounts.
  ::close(s_->commands);
  ::close(s_->answers);
  if (!Reap(s_->pid, std::chrono::seconds(10))) {
    ::kill(s_->pid, SIGKILL);
    ::waitpid(s_->pid, nullptr, 0);
    ::umount2(s_->path.c_str(), MNT_DETACH);
  }
}

const std::string& HangingFs::skip() const { return s_->skip; }
const std::string& HangingFs::path() const { return s_->path; }

void HangingFs::Release() {
  if (s_->commands >= 0) (void)!::write(s_->commands, "r", 1);
}

void HangingFs::Resume() {
  if (s_->commands >= 0) (void)!::write(s_->commands, "u", 1);
}

void HangingFs::Hang(unsigned calls) {
  std::string letters;
  if (calls & kWrites) letters += 'w';
  if (calls & kSyncs) letters += 'f';
  if (calls & kReads) letters += 'R';
  if (calls & kRenames) letters += 'n';
  if (calls & kCreates) letters += 'c';
  if (calls & kEverything) letters += 'a';
  if (s_->commands < 0 || letters.empty()) return;
  (void)!::write(s_->commands, letters.data(), letters.size());
  // The server answers each letter once the calls of its kind hang, so that the test's next call
  // is sure to.
  for (size_t i = 0; i < letters.size(); ++i) {
    pollfd p{s_->answers, POLLIN, 0};
    char ack;
    if (::poll(&p, 1, 10000) <= 0 || ::read(s_->answers, &ack, 1) != 1) return;
  }
}

void HangingFs::Fail(unsigned calls, const std::string& file, int64_t from_offset) {
  if (s_->commands < 0) return;
  std::string kinds;
  if (calls & kReads) kinds += 'R';
  if (calls & kWrites) kinds += 'w';
  // The server reads a line of three words: an empty KINDS is written as "-".
  const std::string line =
      "e" + (kinds.empty() ? std::string("-") : kinds) + " " + std::to_string(from_offset) + " " + file + "\n";
  if (::write(s_->commands, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
  // Answered once the calls fail, so that the test's next call is sure to meet it.
  pollfd p{s_->answers, POLLIN, 0};
  char ack;
  if (::poll(&p, 1, 10000) <= 0) return;
  (void)!::read(s_->answers, &ack, 1);
}

void HangingFs::PaceWrites(double bytes_per_second) {
  if (s_->commands < 0) return;
  const std::string line = "s" + std::to_string(bytes_per_second) + "\n";
  if (::write(s_->commands, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
  pollfd p{s_->answers, POLLIN, 0};
  char ack;
  if (::poll(&p, 1, 10000) <= 0) return;
  (void)!::read(s_->answers, &ack, 1);
}

bool HangingFs::WaitUntilHung() {
  if (s_->commands < 0 || ::write(s_->commands, "h", 1) != 1) return false;
  pollfd p{s_->answers, POLLIN, 0};
  char answer;
  if (::poll(&p, 1, 15000) <= 0 || ::read(s_->answers, &answer, 1) != 1) return false;
  return answer == 'k';
}

void HangingFs::CutPowerAt(int64_t calls) {
  if (s_->commands < 0) return;
  const std::string line = "p" + std::to_string(calls) + "\n";
  if (::write(s_->commands, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
  pollfd p{s_->answers, POLLIN, 0};
  char ack;
  if (::poll(&p, 1, 10000) <= 0) return;
  (void)!::read(s_->answers, &ack, 1);
}

HangingFs::Power HangingFs::PowerState() {
  Power out;
  if (s_->commands < 0 || ::write(s_->commands, "q", 1) != 1) return out;
  const std::string line = ReadLine(s_->answers, std::chrono::seconds(10));
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) return out;
  out.calls = std::atoll(line.substr(0, sp).c_str());
  out.cut = line.substr(sp + 1) == "1";
  return out;
}

}  // namespace quorvel::testing
