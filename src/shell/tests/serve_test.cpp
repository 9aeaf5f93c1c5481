// Serve mode end to end: the built program started with temporary folders, driven over HTTP as a
// browser or an outside client would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "shell/tests/program_env.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;

using quorvel::testing::TempDir;

// The program under test is a process of its own, slower still under the sanitizers, and more so
// on a loaded machine: what it is waited for may take this long before a test fails.
constexpr std::chrono::seconds kProgramDeadline{120};

// Polls through WaitUntil with the 15 s deadline, so tests wait for a state instead of sleeping a
// fixed time.
bool Eventually(const std::function<bool()>& pred) { return quorvel::testing::WaitUntil(pred, kProgramDeadline); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The token the program is started with unless a test lets it make its own.
constexpr std::string_view kFixedToken = "test-token-1234";

// An empty token makes ProgramEnvironment leave QUORVEL_TOKEN out altogether, and the program then
// has to make its own.
std::vector<std::string> ProgramEnv(const std::string& dir, bool fixed_token) {
  return shelltest::ProgramEnvironment(dir, fixed_token ? kFixedToken : std::string_view{});
}

// A run of the program that ends by itself: its exit status (-1 when it ran for longer than
// kProgramDeadline and was killed) and what it wrote.
struct Finished {
  // Also stays -1 when the program could not be started; both outputs are empty then.
  int status = -1;
  std::string out;
  std::string err;
};
// Uses the same config and state folders as a Program on the same `dir`, which lets a test run a
// second copy against a library already in use.
Finished RunToEnd(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> env = ProgramEnv(dir, true);
  auto envp = shelltest::SpawnPointers(env);
  // Filled completely before SpawnPointers takes addresses: a later insert could move the strings
  // and leave argv dangling.
  std::vector<std::string> all{QUORVEL_BIN};
  all.insert(all.end(), args.begin(), args.end());
  auto argv = shelltest::SpawnPointers(all);
  // Both outputs go to files: nothing waits on a full pipe.
  const std::string out_path = dir + "/run.out", err_path = dir + "/run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC matters because several runs in one folder share run.out and run.err: without it the
  // tail of a longer earlier output would show up in the next result.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Finished f;
  // posix_spawn returns the error number itself. On failure there is no child to wait for, so the
  // function leaves with the defaults.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return f;
  int status = 0;
  // With WNOHANG waitpid gives 0 while the program runs and its pid once it has ended. That
  // successful poll also reaps the process, so the pid must not be signalled or waited for
  // afterwards.
  const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  } else {
    // A normal exit gives its own code, a death by signal 128 plus the signal number: SIGKILL (9)
    // gives 137.
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Read only once the process has been reaped, when it can write nothing more to the files.
  f.out = ReadFile(out_path);
  f.err = ReadFile(err_path);
  return f;
}

// The program in serve mode with folders of its own; killed if a test leaves it running.
class Program {
 public:
  Program(const std::string& dir, bool fixed_token) : dir_(dir) {
    std::vector<std::string> env = ProgramEnv(dir, fixed_token);
    auto envp = shelltest::SpawnPointers(env);

    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string bin = QUORVEL_BIN;
    std::vector<std::string> args{bin, "--serve", "127.0.0.1:0"};
    auto argv = shelltest::SpawnPointers(args);
    EXPECT_EQ(::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    // The first line of standard output says where it serves.
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    line_ = line;
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  pid_t Pid() const { return pid_; }
  // Ends the program with SIGKILL, as a crash would, leaving its files as they are.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Sends the signal and waits for the exit status (-1 when it did not end in time).
  int Stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& Line() const { return line_; }
  std::string Log() const { return ReadFile(dir_ + "/state/Brimstow/brimstow.log"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
};

class Serve : public ::testing::Test {
 protected:
  void TearDown() override {
    program_.reset();  // ends the event stream's connection, so its reader returns
    if (events_ && events_->thread.joinable()) events_->thread.join();
  }
  void Start(bool fixed_token = true) {
    program_ = std::make_unique<Program>(dir_, fixed_token);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(program_->Line(), m, std::regex(R"(Quorvel is serving http://127\.0\.0\.1:(\d+)/#(\S+))")))
        << program_->Line();
    port_ = std::stoi(m[1]);
    token_ = m[2];
  }
  httplib::Result Call(const std::string& op, const std::string& args) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(40));
    return c.Post(("/api/call/" + op).c_str(), {{"Authorization", "Bearer " + token_}}, args, "application/json");
  }
  base::Json Ok(const std::string& op, const std::string& args) {
    auto res = Call(op, args);
    EXPECT_TRUE(res) << op;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << op << " " << args << ": " << res->body;
    return base::Json::parse(res->body, nullptr, false);
  }
  void MountTmpfs(const std::string& path) { ASSERT_EQ(mounts_.Tmpfs(path, "size=16m"), ""); }

  // The event stream, read on a thread of its own.
  struct Events {
    std::thread thread;
    std::mutex mu;
    // Written by the reader thread and read by the test, under `mu` on both sides. Nothing is
    // taken out of it.
    std::string text;
    std::atomic<bool> stop{false};
    std::string Text() {
      std::lock_guard lock(mu);
      return text;
    }
    // Searches everything received so far, so an event that came before the call counts too. To
    // tell a new event from an earlier one, the text looked for must be unique, such as a dialog's
    // id.
    bool Has(const std::string& s) {
      return Eventually([&] { return Text().find(s) != std::string::npos; });
    }
  };
  // Returns only after the stream's greeting has arrived, so events caused from then on are not
  // missed. The fixture owns the result; the pointer is good until the test ends or Listen() is
  // called again.
  Events* Listen() {
    events_ = std::make_unique<Events>();
    Events* raw = events_.get();
    raw->thread = std::thread([this, raw] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(std::chrono::seconds(60));
      c.Get("/api/events", {{"Authorization", "Bearer " + token_}}, [raw](const char* d, size_t n) {
        std::lock_guard lock(raw->mu);
        raw->text.append(d, n);
        return !raw->stop.load();
      });
    });
    EXPECT_TRUE(raw->Has(": connected"));
    return raw;
  }

  TempDir folder_;
  // Initialised from folder_, so it must stay declared after it.
  const std::string dir_ = folder_.path();
  quorvel::testing::Mounts mounts_;  // after folder_: unmounted before it is removed
  std::unique_ptr<Program> program_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Events> events_;
};

TEST_F(Serve, printsItsAddressServesTheFrontEndAndEndsCleanlyOnSigterm) {
  Start(false);
  EXPECT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{64}"))) << "32 random bytes";
  httplib::Client c("127.0.0.1", port_);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<div id=\"app\"></div>"), std::string::npos);
  std::smatch script;
  ASSERT_TRUE(std::regex_search(page->body, script, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) << page->body;
  auto js = c.Get(script[1].str().c_str());
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_NE(js->body.find("MountedCards"), std::string::npos) << "the built front end is embedded";

  auto info = Ok("AppInfo", "[]");
  EXPECT_EQ(info.value("version", ""), "1.0.0-beta.2");
  EXPECT_EQ(info.value("dataDir", ""), dir_ + "/config/Brimstow");
  EXPECT_EQ(Ok("MountedCards", "[]"), base::Json::array());
  EXPECT_EQ(Ok("VerifyAudit", "[]"), "");
  EXPECT_EQ(Call("NoSuchOperation", "[]")->status, 404);
  auto plan = Call("SpacePlan", "[1]");  // bound; there is no location 1
  EXPECT_EQ(plan->status, 400);
  EXPECT_EQ(plan->body, R"({"error":"location 1 not found"})");
  EXPECT_EQ(Ok("EventDeleteSummary", "[42]"),
            base::ParseJSON(R"({"cards":0,"cardsKept":0,"backups":0,"files":0,"copies":0,"differences":0})").value());
  EXPECT_EQ(Call("CheckForUpdates", "[]")->status, 200);
  EXPECT_EQ(Call("StartBackup", "[]")->body, R"({"error":"StartBackup takes 6 to 8 arguments, got 0"})");

  EXPECT_EQ(program_->Stop(SIGTERM), 0);
  EXPECT_EQ(program_->Log().find(token_), std::string::npos) << "the token never goes into the log";
  EXPECT_NE(program_->Log().find("quitting on SIGTERM"), std::string::npos);
}

// A stop signal ends the program cleanly on whichever of its threads the kernel hands it to.
// Libraries start threads of their own before main (JavaScriptCore does) that never block it; a
// signal sent to the process may land on one of them, so each is sent one here directly.
TEST_F(Serve, aStopSignalThatLandsOnAnyThreadEndsTheProgramCleanly) {
  int tried = 0;
  for (int round = 0; round < 3; ++round) {
    Start();
    pid_t open_thread = 0;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", program_->Pid()))) {
      const pid_t tid = std::stoi(task.path().filename().string());
      if (tid == program_->Pid()) continue;  // the main thread, which takes them by design
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (!line.starts_with("SigBlk:")) continue;
        const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
        if ((blocked & (1ull << (SIGTERM - 1))) == 0) open_thread = tid;
      }
      if (open_thread != 0) break;
    }
    if (open_thread == 0) {
      EXPECT_EQ(program_->Stop(SIGTERM), 0);
      continue;
    }
    ++tried;
    ASSERT_EQ(::syscall(SYS_tgkill, program_->Pid(), open_thread, SIGTERM), 0) << std::strerror(errno);
    EXPECT_EQ(program_->Stop(0), 0) << "thread " << open_thread << " took SIGTERM's default action";
    EXPECT_NE(program_->Log().rfind("quitting on SIGTERM"), std::string::npos);
  }
  if (tried == 0) GTEST_SKIP() << "no thread but the main one leaves SIGTERM open in this build";
}

TEST_F(Serve, dialogsAreShownByTheFrontEndAndFailWithoutOne) {
  Start();
  EXPECT_EQ(token_, kFixedToken);
  // No event stream is open yet, so the call is refused instead of waiting for an answer nobody
  // can give.
  auto alone = Call("ChooseFolder", "[]");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->status, 400);
  EXPECT_EQ(alone->body, R"({"error":"cannot show the dialog: no window is connected"})");

  auto events = Listen();
  // ChooseFolder does not return until the dialog is answered, so it runs on another thread while
  // this one plays the front end.
  auto chosen = std::async(std::launch::async, [&] { return Ok("ChooseFolder", "[]"); });
  ASSERT_TRUE(events->Has("event: dialog:open"));
  // Doubled braces are fmt's escape for single ones. The id is 1, so the refused call above did
  // not use one up.
  const std::string want = fmt::format(
      R"(data: {{"id":1,"kind":"folder","title":"Choose a backup folder","startFolder":"{}/vols","canCreateFolders":true}})",
      dir_);
  EXPECT_NE(events->Text().find(want), std::string::npos) << events->Text();

  // B is made before A to show that the listing is sorted; the hidden folder and the file must not
  // appear in it.
  fs::create_directories(dir_ + "/vols/B");
  fs::create_directories(dir_ + "/vols/A");
  fs::create_directories(dir_ + "/vols/.hidden");
  std::ofstream(dir_ + "/vols/file.txt") << "x";
  // The trailing slash is deliberate: the path comes back without it.
  auto listing = Ok("ListFolder", fmt::format(R"(["{}/vols/"])", dir_));
  EXPECT_EQ(listing.value("path", ""), dir_ + "/vols");
  EXPECT_EQ(listing.value("parent", ""), dir_);
  EXPECT_EQ(listing["folders"], base::Json::parse(R"(["A","B"])"));
  EXPECT_EQ(Call("ListFolder", R"(["relative"])")->status, 400);

  // The first argument is the dialog's id, the second the folder chosen, which becomes the result
  // of the waiting ChooseFolder call.
  EXPECT_EQ(Ok("AnswerDialog", fmt::format(R"([1, "{}/vols/A"])", dir_)), nullptr);
  EXPECT_EQ(chosen.get(), dir_ + "/vols/A");
  EXPECT_TRUE(events->Has("event: dialog:closed\ndata: {\"id\":1}"));

  // A dialog still open when the program quits does not keep it from ending.
  auto pending = std::async(std::launch::async, [&] { return Call("ChooseFolder", "[]"); });
  // Makes sure the second dialog is open before the signal goes out; otherwise the quit could come
  // before the call.
  ASSERT_TRUE(events->Has("\"id\":2"));
  EXPECT_EQ(program_->Stop(SIGINT), 0);
  // Only the return matters here, not what the interrupted call gives.
  pending.wait();
}

TEST_F(Serve, aCardIsInspectedAndBackedUpToADriveWithEveryFileVerified) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting test volumes needs root";
  Start();
  auto events = Listen();
  MountTmpfs(dir_ + "/vols/BACKUP");
  auto drives = Ok("ExternalDrives", "[]");
  ASSERT_EQ(drives.size(), 1u) << drives.dump();
  EXPECT_FALSE(drives[0].value("inUse", true));
  auto loc = Ok("UseDrive", fmt::format(R"(["{}/vols/BACKUP", "Backup A"])", dir_));
  ASSERT_TRUE(loc.is_object()) << loc.dump();
  const int64_t location_id = loc.value("id", int64_t{0});
  ASSERT_GT(location_id, 0);
  EXPECT_TRUE(Ok("ExternalDrives", "[]")[0].value("inUse", false));
  auto ev = Ok("CreateEvent", fmt::format(R"(["Smith wedding", "2026-06-01", 1, [{}]])", location_id));
  const int64_t event_id = ev.value("id", int64_t{0});
  ASSERT_GT(event_id, 0) << ev.dump();

  // Filled outside the volumes folder, then moved in: the card appears whole.
  const std::string staging = dir_ + "/staging";
  MountTmpfs(staging);
  fs::create_directories(staging + "/DCIM/100CANON");
  std::ofstream(staging + "/DCIM/100CANON/IMG_0001.JPG") << std::string(1000, 'a');
  std::ofstream(staging + "/DCIM/100CANON/IMG_0002.JPG") << std::string(2000, 'b');
  const std::string card = dir_ + "/vols/EOS_DIGITAL";
  ASSERT_EQ(mounts_.Move(staging, card), "");
  ASSERT_TRUE(events->Has("event: card:inserted\ndata: {\"path\":\"" + card + "\""));
  EXPECT_EQ(Ok("MountedCards", "[]").size(), 1u);
  auto report = Ok("InspectCard", fmt::format(R"([{}, "{}"])", event_id, card));
  EXPECT_EQ(report.value("files", 0), 2) << report.dump();
  EXPECT_EQ(report.value("bytes", 0), 3000) << report.dump();
  EXPECT_TRUE(report.value("canBackup", false)) << report.dump();
  EXPECT_NE(program_->Log().find("card inserted: " + card + " (EOS_DIGITAL, 16777216 bytes)"), std::string::npos)
      << program_->Log();

  // The backup: every file read once, written to the drive, synced and read back.
  auto ingest = Ok("StartBackup", fmt::format(R"([{}, "{}", true, [], false, "Anna Berg"])", event_id, card));
  ASSERT_TRUE(ingest.is_number_integer()) << ingest.dump();
  // The service's payload: {"failed", "ingestId", "status", "verified"} in any order.
  base::Json result;
  ASSERT_TRUE(Eventually([&] {
    const std::string text = events->Text();
    for (size_t pos = 0; (pos = text.find("event: ingest:finished\ndata: ", pos)) != std::string::npos; ++pos) {
      const size_t start = pos + std::string_view("event: ingest:finished\ndata: ").size();
      auto j = base::Json::parse(text.substr(start, text.find('\n', start) - start), nullptr, false);
      if (j.is_object() && j.value("ingestId", int64_t{0}) == ingest.get<int64_t>()) {
        result = j;
        return true;
      }
    }
    return false;
  })) << events->Text();
  EXPECT_EQ(result.value("status", ""), "done") << result.dump();
  EXPECT_EQ(result.value("verified", 0), 2) << result.dump();
  EXPECT_EQ(result.value("failed", -1), 0) << result.dump();
  std::map<std::string, std::string> on_drive;
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/vols/BACKUP/Brimstow")) {
    if (e.is_regular_file() && e.path().extension() == ".JPG") on_drive[e.path().filename()] = ReadFile(e.path());
  }
  EXPECT_EQ(on_drive, (std::map<std::string, std::string>{{"IMG_0001.JPG", std::string(1000, 'a')},
                                                          {"IMG_0002.JPG", std::string(2000, 'b')}}));
  auto after = Ok("InspectCard", fmt::format(R"([{}, "{}"])", event_id, card));
  EXPECT_EQ(after.value("state", ""), "full") << after.dump();
  auto backups = Ok("ListBackups", fmt::format("[{}]", event_id));
  EXPECT_EQ(backups.size(), 1u) << backups.dump();

  // As the desktop does: unmount, then remove the folder it mounted the card on.
  ASSERT_EQ(mounts_.Unmount(card), "");
  fs::remove(card);
  EXPECT_TRUE(events->Has("event: card:removed"));
  auto gone = Call("InspectCard", fmt::format(R"([{}, "{}"])", event_id, card));
  EXPECT_EQ(gone->status, 400);
  EXPECT_EQ(gone->body, R"({"error":"card at )" + card + R"( is no longer inserted"})");
  EXPECT_EQ(program_->Stop(SIGTERM), 0);
}

TEST(CommandLine, answersVersionHelpAndWrongOptionsWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // what standard output holds ("" for nothing)
    std::string err;  // what standard error holds ("" for nothing)
  };
  const Case cases[] = {
      {{"--version"}, 0, "Quorvel 1.0.0-beta.2\n", ""},
      {{"--help"}, 0, "Usage: quorvel [--serve ADDRESS:PORT | --version | --help]", ""},
      {{"-h"}, 0, "Usage: quorvel", ""},
      {{"--bogus"}, 2, "", "quorvel: unknown option --bogus\n\nUsage: quorvel"},
      {{"photos"}, 2, "", "quorvel: unexpected argument photos\n\nUsage: quorvel"},
      {{"--serve"}, 2, "", "quorvel: --serve wants ADDRESS:PORT, for example 127.0.0.1:0\n\nUsage:"},
      {{"--serve", "127.0.0.1:70000"}, 2, "", "--serve wants ADDRESS:PORT with a port from 0 to 65535"},
      {{"--serve=10.1.2.3:0"}, 2, "", "serve mode listens only on a loopback address, not 10.1.2.3"},
  };
  // One folder serves all the cases, so the checks at the end cover every run at once.
  const TempDir folder;
  const std::string& dir = folder.path();
  for (const auto& c : cases) {
    const std::string name = fmt::format("{}", fmt::join(c.args, " "));
    const Finished f = RunToEnd(dir, c.args);
    EXPECT_EQ(f.status, c.status) << name << ": " << f.err;
    // Expected standard output is a prefix and expected standard error a substring, so long help
    // texts need not be repeated here; an empty expectation demands no output at all.
    if (c.out.empty()) {
      EXPECT_EQ(f.out, "") << name;
    } else {
      EXPECT_TRUE(f.out.starts_with(c.out)) << name << ": " << f.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(f.err, "") << name;
    } else {
      EXPECT_NE(f.err.find(c.err), std::string::npos) << name << ": " << f.err;
    }
  }
  // The help names what a user may set.
  const Finished help = RunToEnd(dir, {"--help"});
  for (const char* word : {"--serve ADDRESS:PORT", "QUORVEL_VOLUMES_DIR", "QUORVEL_TOKEN", "XDG_CONFIG_HOME",
                           "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  // None of them opened the library or its log.
  EXPECT_FALSE(fs::exists(dir + "/config/Brimstow"));
  EXPECT_FALSE(fs::exists(dir + "/state/Brimstow"));
}

TEST_F(Serve, aSecondStartOnTheSameLibraryRefusesAndTheFirstKeepsServing) {
  Start();
  // Runs on the first program's folders, so both want the same library.
  const Finished second = RunToEnd(dir_, {"--serve", "127.0.0.1:0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, fmt::format("Quorvel is already running (process {})\n", program_->Pid()));
  EXPECT_EQ(second.out, "");
  // Without a display the window's start serves too, and is refused the same way.
  const Finished window = RunToEnd(dir_, {});
  EXPECT_EQ(window.status, 1);
  EXPECT_EQ(window.err, second.err);
  EXPECT_EQ(Ok("AppInfo", "[]").value("version", ""), "1.0.0-beta.2") << "the first still serves";
  // The first and last occurrence are at the same place, so the log has no second start line.
  EXPECT_EQ(program_->Log().find("starting \u00b7"), program_->Log().rfind("starting \u00b7"))
      << "the second never started: " << program_->Log();

  // The kernel lets go of the lock of a program that was killed: the next start serves.
  program_->Kill();
  Start();
  EXPECT_EQ(Ok("AppInfo", "[]").value("dataDir", ""), dir_ + "/config/Brimstow");
  EXPECT_EQ(program_->Stop(SIGTERM), 0);
}

}  // namespace
