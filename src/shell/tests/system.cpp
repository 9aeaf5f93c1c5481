#include "shell/tests/system.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <fmt/format.h>

#include "base/hash.h"
#include "shell/tests/program_env.h"
#include "store/store.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

// Handed to the program through its environment and sent by Call() and listen(), so only the port
// has to be read from the first line.
constexpr const char* kToken = "system-test-token";

}  // namespace

// Waits without a deadline until the command ends. `args` must not be empty, since its first entry
// names the command.
int Run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  auto ptrs = shelltest::SpawnPointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Xxh128Of(const std::string& data) {
  base::Xxh128 h;
  h.Update(data);
  return h.Hex();
}

// If the mount fails, error_ is set and mounted_ stays false: Insert() and Remove() then refuse,
// and Pull() does nothing.
Card::Card(const std::string& staging, const std::string& mount_point, const Files& files, int size_mib)
    : staging_(staging), mount_point_(mount_point), files_(files) {
  fs::create_directories(staging);
  fs::create_directories(mount_point);
  const std::string opts = fmt::format("size={}m", size_mib);
  if (::mount("tmpfs", staging.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    error_ = fmt::format("mount tmpfs: {}", std::strerror(errno));
    return;
  }
  mounted_ = true;
  for (const auto& [rel, content] : files) {
    const fs::path p = fs::path(staging) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
}

bool Card::Insert() {
  if (!mounted_ || inserted_) return false;
  // MS_MOVE shifts the mount itself, without copying, so the files appear at the new place all at
  // once.
  if (::mount(staging_.c_str(), mount_point_.c_str(), nullptr, MS_MOVE, nullptr) != 0) return false;
  inserted_ = true;
  return true;
}

bool Card::Remove() {
  if (!mounted_ || !inserted_) return false;
  if (::mount(mount_point_.c_str(), staging_.c_str(), nullptr, MS_MOVE, nullptr) != 0) return false;
  inserted_ = false;
  return true;
}

void Card::Pull() {
  // MNT_DETACH takes the mount out of the tree at once even while files are open; the file system
  // itself goes when its last user does.
  if (mounted_) ::umount2((inserted_ ? mount_point_ : staging_).c_str(), MNT_DETACH);
  // With both flags cleared the card cannot be inserted again, and the destructor's Pull() has
  // nothing left to do.
  mounted_ = inserted_ = false;
}

Card::~Card() { Pull(); }

// Sizes and contents come from one generator in a fixed order, so the same arguments give the same
// files within a build.
Card::Files MakeCardFiles(int n, size_t min_bytes, size_t max_bytes, uint64_t seed, int first) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> size(min_bytes, max_bytes);
  Card::Files files;
  for (int i = first; i < first + n; ++i) {
    std::string content(size(rng), '\0');
    for (size_t k = 0; k < content.size(); k += 8) {
      const uint64_t v = rng();
      // The last piece may be shorter than 8 bytes: a size of 20 is filled with 8, 8 and 4.
      std::memcpy(content.data() + k, &v, std::min<size_t>(8, content.size() - k));
    }
    files[fmt::format("DCIM/100TEST/IMG_{:04}.JPG", i)] = std::move(content);
  }
  return files;
}

Program::Program(const std::string& dir) : dir_(dir) {
  std::vector<std::string> env = shelltest::ProgramEnvironment(dir, kToken);
  auto envp = shelltest::SpawnPointers(env);
  std::vector<std::string> args{QUORVEL_BIN, "--serve", "127.0.0.1:0"};
  auto argv = shelltest::SpawnPointers(args);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Its log lines also go to standard error; the log file has them.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    error_ = fmt::format("cannot start {}: {}", QUORVEL_BIN, std::strerror(rc));
    return;
  }
  std::string line;
  char c;
  while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(Quorvel is serving http://127\.0\.0\.1:(\d+)/#\S+)"))) {
    error_ = "unexpected first line: " + line;
    return;
  }
  port_ = std::stoi(m[1]);
  events_ = std::thread([this] { listen(); });
  if (!Eventually([&] { return connected_.load(); })) error_ = "the event stream did not connect";
}

// Runs on the events_ thread until the connection ends, normally because the program did.
void Program::listen() {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(120));
  c.Get("/api/events", {{"Authorization", std::string("Bearer ") + kToken}}, [this](const char* d, size_t n) {
    std::lock_guard lock(mu_);
    text_.append(d, n);
    // Searched in the whole text, not in the piece just received, as the greeting may be split
    // over two pieces.
    if (text_.find(": connected") != std::string::npos) connected_ = true;
    return true;
  });
}

// The order matters: ending the program closes the stream, which lets listen() return and the join
// finish.
Program::~Program() {
  if (pid_ > 0) Kill();
  if (events_.joinable()) events_.join();
  if (out_ >= 0) ::close(out_);
}

std::string Program::Log() const { return ReadFile(dir_ + "/state/Brimstow/brimstow.log"); }

Program::Answer Program::Call(const std::string& op, const std::string& args) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(60));
  auto res = c.Post(("/api/call/" + op).c_str(), {{"Authorization", std::string("Bearer ") + kToken}}, args,
                    "application/json");
  Answer a;
  if (!res) return a;
  a.status = res->status;
  a.body = res->body;
  a.json = base::Json::parse(res->body, nullptr, false);
  return a;
}

base::Json Program::Ok(const std::string& op, const std::string& args) {
  const Answer a = Call(op, args);
  EXPECT_EQ(a.status, 200) << op << " " << args << ": " << a.body;
  // Null comes back only after the failure has been recorded.
  return a.status == 200 ? a.json : base::Json();
}

std::string Program::Events() {
  std::lock_guard lock(mu_);
  return text_;
}

// Scans the whole text at each poll, so an ingest that finished before the call is found as well.
// The id check skips other ingests' events.
std::optional<base::Json> Program::WaitFinished(int64_t ingest_id, std::chrono::milliseconds deadline) {
  constexpr std::string_view kHead = "event: ingest:finished\ndata: ";
  std::optional<base::Json> found;
  Eventually(
      [&] {
        const std::string text = Events();
        for (size_t pos = 0; (pos = text.find(kHead, pos)) != std::string::npos; ++pos) {
          const size_t start = pos + kHead.size();
          auto j = base::Json::parse(text.substr(start, text.find('\n', start) - start), nullptr, false);
          if (j.is_object() && j.value("ingestId", int64_t{0}) == ingest_id) {
            found = j;
            return true;
          }
        }
        return false;
      },
      deadline);
  return found;
}

void Program::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Program::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Library ReadLibrary(const std::string& path) {
  Library lib;
  auto conn = store::Conn::OpenFile(path, false);
  if (!conn) {
    lib.error = conn.error().message();
    return lib;
  }
  auto check = (*conn)->Query("PRAGMA integrity_check");
  if (!check) {
    lib.error = check.error().message();
    return lib;
  }
  // A sound database answers with one row, "ok"; several rows of problems are joined as "a; b".
  for (const auto& r : *check) lib.integrity += (lib.integrity.empty() ? "" : "; ") + r.Text(0);
  // The fixed order lets a test compare or index the rows.
  auto rows = (*conn)->Query(
      "SELECT c.file_id, c.location_id, f.rel_path, f.hash, c.dest_path, c.status, c.verified_hash, c.error"
      " FROM copies c JOIN files f ON f.id = c.file_id ORDER BY c.file_id, c.location_id");
  if (!rows) {
    lib.error = rows.error().message();
    return lib;
  }
  for (const auto& r : *rows) {
    lib.copies.push_back({r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Text(7)});
  }
  return lib;
}

DriveFiles ReadDrive(const std::string& root) {
  DriveFiles out;
  std::error_code ec;
  // Errors go to `ec` instead of being thrown: a missing root gives an empty result, and an error
  // on the way ends the walk with what was found so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == ".brimstow" || it->path().filename() == "lost+found") {
      // Without this, skipping the folder's own entry would still lead the walk into its contents.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string p = it->path().string();
    // Tested before the ".part" ending, so a file in an "ascmhl" folder counts as a manifest
    // whatever its name.
    if (it->path().parent_path().filename() == "ascmhl") {
      // The card folders' ASC MHL manifests and chain, which the program writes besides the copies.
      out.manifests.push_back(p);
    } else if (p.ends_with(".part")) {
      out.parts.push_back(p);
    } else {
      out.finals[p] = ReadFile(p);
    }
  }
  return out;
}

}  // namespace systest
