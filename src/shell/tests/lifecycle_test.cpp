#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "audit/audit.h"
#include "backup/testing.h"
#include "backup/events/events.h"
#include "backup/locations/locations.h"
#include "shell/app.h"
#include "shell/bindings.h"
#include "shell/log.h"
#include "shell/tests/fakes.h"
#include "store/store.h"

namespace shell {
namespace {

using testing::FakeDesktop;
using testing::FolderEnv;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a check that some text is absent
// proves something only beside one that finds text in the same file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held, and the stream is closed on return, so the full size is on disk
// before the caller rotates.
void WriteBytes(const std::string& path, size_t n) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(n, 'x');
}

TEST(RotateLog, keepsAFileOfExactlyTheLimitAndRotatesOneByteMore) {
  TempDir dir;
  const std::string log = dir / "brimstow.log";
  // The limit itself still fits: 5 * 1024 * 1024 = 5242880 bytes stay in place, 5242881 are moved
  // to ".1". The sizes are written out here, while the tests below use kLogRotateBytes and would
  // follow a changed limit.
  struct Case {
    size_t bytes;
    bool rotated;
  } cases[] = {{0, false}, {5242880, false}, {5242881, true}};
  for (const auto& c : cases) {
    // A ".1" left by a case that rotated would make the next one look rotated too; removing a file
    // that is not there is no error.
    std::filesystem::remove(log + ".1");
    WriteBytes(log, c.bytes);
    ASSERT_TRUE(RotateLog(log));
    EXPECT_EQ(std::filesystem::exists(log + ".1"), c.rotated) << c.bytes;
    EXPECT_EQ(std::filesystem::exists(log), !c.rotated) << c.bytes;
  }
  std::filesystem::remove(log);
  EXPECT_TRUE(RotateLog(log)) << "no log yet is no error";
}

TEST(RotateLog, twoRotationsReplaceTheOlderFileAndNeverLeaveASecond) {
  TempDir dir;
  const std::string log = dir / "brimstow.log";
  WriteBytes(log, kLogRotateBytes + 1);
  ASSERT_TRUE(RotateLog(log));
  // One byte more than the first time, so that the size of ".1" tells which of the two logs it
  // holds.
  WriteBytes(log, kLogRotateBytes + 2);
  ASSERT_TRUE(RotateLog(log));
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), static_cast<uintmax_t>(kLogRotateBytes + 2));
  EXPECT_FALSE(std::filesystem::exists(log + ".2"));
  EXPECT_FALSE(std::filesystem::exists(log));
  int files = 0;
  // Adds one for each regular file, so a rotated log left under any other name would be noticed as
  // well.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(Logger, stampsEveryLineAndAppendsAfterTheRotation) {
  TempDir dir;
  const std::string log = dir / "logs/deep/brimstow.log";
  std::filesystem::create_directories(dir / "logs/deep");
  WriteBytes(log, kLogRotateBytes + 1);
  Logger l;
  l.SetMirror(false);
  // Open does the rotation itself: the oversized file is found under ".1" below without a call to
  // RotateLog.
  ASSERT_TRUE(l.Open(log));
  l.Line("first");
  l.Line("second line");
  const std::string text = ReadFile(log);
  // regex_match has to cover the whole text, so bytes left from the old log or a line without its
  // stamp would fail it.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\n)"
                                                R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second line\n)")))
      << text;
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), static_cast<uintmax_t>(kLogRotateBytes + 1));
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
}

// An App over temporary folders, its fatal exit recorded instead of ending the test.
class Lifecycle : public ::testing::Test {
 protected:
  // Without a login, pass std::nullopt. The exit hook returns to its caller, unlike a real exit,
  // so startup goes on to return false after calling it; the hook also points into the fixture,
  // which therefore has to outlive the App.
  App::Hooks Hooks(std::optional<std::string> login = "anna") {
    App::Hooks h;
    h.login_name = [login] { return login; };
    h.exit = [this](int status) { exit_status_ = status; };
    h.eject = [](const std::string&) { return base::Ok(); };
    return h;
  }
  // A detector that never finds anything: the volume tests cover the real one.
  static card::PollDetector NoVolumes(const TempDir& dir) {
    // The describing function fails for whatever path it is given, so even a folder that turned up
    // there would not become a volume.
    return card::PollDetector{dir / "no-volumes", std::chrono::seconds(1),
                              [](const std::string&) -> base::Result<card::Volume> { return base::Fail("none"); }};
  }
  std::string LogText() { return ReadFile(LogPath()); }

  TempDir dir_;
  // Built from dir_ and so declared after it: members are made in this order and destroyed in
  // reverse, which ends the environment before its folder is removed.
  FolderEnv env_{dir_};
  FakeDesktop desktop_;
  // Empty until the exit hook is called, which is how a test tells a good start from a fatal one.
  std::optional<int> exit_status_;
};

TEST_F(Lifecycle, aNewerLibraryEndsWithTheNewerVersionMessageItself) {
  const std::string data = dir_ / "config/Brimstow";
  std::filesystem::create_directories(data);
  {
    auto c = store::Conn::OpenFile(data + "/brimstow.db");
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (*c)->ExecScript("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "INSERT INTO meta VALUES ('schema_version', '99');"));
  }
  App app(desktop_, Hooks());
  EXPECT_FALSE(app.startup(base::Context::Background(), NoVolumes(dir_)));
  EXPECT_EQ(exit_status_, 1);
  ASSERT_EQ(desktop_.Dialogs().size(), 1u);
  const auto d = desktop_.Dialogs()[0];
  EXPECT_EQ(d.Kind, "error");
  EXPECT_EQ(d.Title, "Quorvel can't start");
  EXPECT_EQ(d.Message,
            "This library was used by a newer version of Quorvel. Install the latest version.\n\nDetails are in " +
                LogPath());
  EXPECT_TRUE(d.Buttons.empty());
  EXPECT_NE(LogText().find(" fatal: This library was used by a newer version of Quorvel."), std::string::npos);
}

TEST_F(Lifecycle, anyOtherOpeningErrorIsWrapped) {
  // A folder where the library file should be cannot be opened as one.
  std::filesystem::create_directories(dir_ / "config/Brimstow/brimstow.db");
  App app(desktop_, Hooks());
  EXPECT_FALSE(app.startup(base::Context::Background(), NoVolumes(dir_)));
  EXPECT_EQ(exit_status_, 1);
  ASSERT_EQ(desktop_.Dialogs().size(), 1u);
  // Only the start is compared, because the wrapped reason follows it.
  EXPECT_TRUE(desktop_.Dialogs()[0].Message.starts_with("cannot open the database: ")) << desktop_.Dialogs()[0].Message;
}

TEST_F(Lifecycle, startsWithTheStartLineTheDataFolderAndTheLoginNameAsActor) {
  App app(desktop_, Hooks("anna"));
  ASSERT_TRUE(app.startup(base::Context::Background(), NoVolumes(dir_)));
  EXPECT_FALSE(exit_status_);
  EXPECT_EQ(app.Actor(), "anna");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "config/Brimstow"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config/Brimstow/brimstow.db"));
  const AppInfo info = app.AppInfo();
  EXPECT_EQ(ToJson(info).dump(),
            base::Json::parse(R"({"version":"1.0.0-beta.2","logPath":")" + LogPath() + R"(","dataDir":")" +
                              dir_.path() + R"(/config/Brimstow","build":8,"updates":true})")
                .dump());
  EXPECT_EQ(LogPath(), dir_ / "state/Brimstow/brimstow.log");
  EXPECT_TRUE(
      std::regex_search(LogText(), std::regex(R"(\d\d:\d\d:\d\d Quorvel 1\.0\.0-beta\.2 starting · Linux .* · \S+\n)")))
      << LogText();

  // Changes made through the App carry its actor.
  std::filesystem::create_directories(dir_ / "work");
  auto loc = app.volumes().AddDriveLocation("Work", dir_ / "work", true);
  ASSERT_TRUE(loc) << loc.error().message();
  auto entries = audit::List(app.ctx(), app.svc()->DB(), "location:", 0);
  ASSERT_TRUE(entries);
  ASSERT_FALSE(entries->empty());
  EXPECT_EQ(entries->front().Actor, "anna");
}

// The chain's head is kept in the data folder beside the library, where deleting entries from the
// library does not reach it, and the bound VerifyAudit compares the two.
TEST_F(Lifecycle, verifyAuditNoticesEntriesDeletedFromTheLibrary) {
  App app(desktop_, Hooks());
  ASSERT_TRUE(app.startup(base::Context::Background(), NoVolumes(dir_)));
  Registry registry;
  BindOperations(registry, app, nullptr);
  std::filesystem::create_directories(dir_ / "work");
  ASSERT_TRUE(app.volumes().AddDriveLocation("Work", dir_ / "work", true));
  EXPECT_TRUE(std::filesystem::exists(app.dataDir() + "/brimstow.db-audit-head"));
  EXPECT_EQ(registry.Call("VerifyAudit", base::Json::array()).value(), "");
  auto last = app.svc()->DB().QueryRow("SELECT max(seq) FROM audit_log");
  ASSERT_TRUE(last && last->Int(0) > 0);
  ASSERT_TRUE(app.svc()->DB().ExecScript("DROP TRIGGER audit_log_no_delete"));
  ASSERT_TRUE(app.svc()->DB().Exec("DELETE FROM audit_log WHERE seq = ?", {last->Int(0)}));
  EXPECT_EQ(registry.Call("VerifyAudit", base::Json::array()).value(),
            fmt::format("audit chain broken: entries after seq {} are missing", last->Int(0) - 1));
}

TEST_F(Lifecycle, theActorFallsBackToUser) {
  // No login name and an empty one are treated alike. Each App is gone before the next turn opens
  // the same library.
  for (std::optional<std::string> login : {std::optional<std::string>(), std::optional<std::string>("")}) {
    App app(desktop_, Hooks(login));
    ASSERT_TRUE(app.startup(base::Context::Background(), NoVolumes(dir_)));
    EXPECT_EQ(app.Actor(), "user");
  }
}

TEST_F(Lifecycle, theNotifierLogsAllButProgressAndChangesAndForwardsEverything) {
  App app(desktop_, Hooks());
  ASSERT_TRUE(app.startup(base::Context::Background(), NoVolumes(dir_)));
  // Forgets the events of the start, so that the names compared below are just the three sent
  // here.
  desktop_.Clear();
  base::Json finished = base::Json::object();
  finished["ingestId"] = 7;
  finished["status"] = "done";
  finished["verified"] = 12;
  finished["failed"] = 0;
  app.notify("ingest:finished", finished);
  app.notify("ingests:progress", base::Json::array());
  app.notify("data:changed", nullptr);
  EXPECT_EQ(desktop_.Names(), (std::vector<std::string>{"ingest:finished", "ingests:progress", "data:changed"}));
  EXPECT_EQ(desktop_.Events()[0].payload, finished);
  const std::string log = LogText();
  // The space in front is the one after the time stamp. Finding this line also shows that the log
  // was read, which the two checks for absence need.
  EXPECT_NE(log.find(R"( ingest:finished {"ingestId":7,"status":"done","verified":12,"failed":0})"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("ingests:progress"), std::string::npos);
  EXPECT_EQ(log.find("data:changed"), std::string::npos);
}

// A registered ingest on a card, as the registry holds one while a backup runs.
void FakeRunning(App& app, int64_t id, const std::string& mount) {
  // Callers unregister the same id before their App goes out of scope.
  backup::testing::RegisterFakeIngest(*app.svc(), id, {.VolumePath = mount, .CardLabel = "card-a"});
}

TEST_F(Lifecycle, closingAsksOnlyWhileBackupsRunAndOnlyQuitQuits) {
  {
    App none(desktop_, Hooks());
    // False lets the window close, true keeps it open.
    EXPECT_FALSE(none.beforeClose(base::Context::Background())) << "no service yet";
  }
  App app(desktop_, Hooks());
  ASSERT_TRUE(app.startup(base::Context::Background(), NoVolumes(dir_)));
  EXPECT_FALSE(app.beforeClose(app.ctx()));
  EXPECT_TRUE(desktop_.Dialogs().empty());

  FakeRunning(app, 41, "/v/CARD");
  // Closing needs the exact answer "Quit". A failed dialog or a differently written "quit" keeps
  // the window open, so that a mistake does not end a running backup.
  struct Case {
    base::Result<std::string> answer;
    bool keep_open;
  } cases[] = {
      {std::string("Keep running"), true},
      {std::string("Quit"), false},
      {base::Fail("the dialog failed"), true},
      {std::string("quit"), true},
  };
  for (auto& c : cases) {
    desktop_.Answer(c.answer);
    EXPECT_EQ(app.beforeClose(app.ctx()), c.keep_open) << (c.answer ? *c.answer : c.answer.error().message());
  }
  const auto d = desktop_.Dialogs().back();
  EXPECT_EQ(d.Kind, "question");
  EXPECT_EQ(d.Title, "Backups are still running");
  EXPECT_EQ(d.Buttons, (std::vector<std::string>{"Keep running", "Quit"}));
  EXPECT_EQ(d.DefaultButton, "Keep running");
  EXPECT_EQ(d.CancelButton, "Keep running");
  backup::testing::UnregisterIngest(*app.svc(), 41);
}

TEST_F(Lifecycle, busyOpsCountsTrackedOperationsOnEveryWayOut) {
  App app(desktop_, Hooks());
  ASSERT_TRUE(app.startup(base::Context::Background(), NoVolumes(dir_)));
  EXPECT_FALSE(app.updaterBusy());
  {
    auto a = app.track();
    auto b = app.track();
    EXPECT_EQ(app.busyOps(), 2);
    EXPECT_TRUE(app.updaterBusy()) << "a tracked operation alone is busy";
  }
  EXPECT_EQ(app.busyOps(), 0);
  // An eject that fails still lowers the counter.
  auto st = app.volumes().EjectCard("/v/NOT-INSERTED");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "card at /v/NOT-INSERTED is no longer inserted");
  EXPECT_EQ(app.busyOps(), 0);
  FakeRunning(app, 5, "/v/X");
  EXPECT_TRUE(app.updaterBusy()) << "a running ingest is busy";
  backup::testing::UnregisterIngest(*app.svc(), 5);
  EXPECT_FALSE(app.updaterBusy());
}

TEST_F(Lifecycle, chooseFolderStartsInTheVolumesFolder) {
  App app(desktop_, Hooks());
  ASSERT_TRUE(app.startup(base::Context::Background(), NoVolumes(dir_)));
  auto chosen = app.volumes().ChooseFolder();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "/chosen");
  EXPECT_EQ(desktop_.Folders(), (std::vector<std::string>{(dir_ / "vols") + "|Choose a backup folder"}));
}

TEST(RunCommand, collectsOutputAndReportsFailure) {
  auto ok = RunCommand({"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok);
  // Standard output and standard error come back as one text.
  EXPECT_EQ(*ok, "out\nerr\n");
  auto bad = RunCommand({"sh", "-c", "echo '  umount: target is busy.  '; exit 32"});
  ASSERT_FALSE(bad);
  // What the command printed, trimmed, becomes the message, and status 32 is not mentioned. Only a
  // command that printed nothing, like the next one, is reported by its name and status.
  EXPECT_EQ(bad.error().message(), "umount: target is busy.");
  auto silent = RunCommand({"false"});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "false exited with status 1");
  EXPECT_FALSE(RunCommand({"/no/such/program"}));
}

TEST_F(Lifecycle, exportReportAsksForAFileAndWritesTheReport) {
  App app(desktop_, Hooks("anna"));
  ASSERT_TRUE(app.startup(base::Context::Background(), NoVolumes(dir_)));
  // A folder of the system disk's own, outside the volumes folder: the report needs a location,
  // not a drive.
  std::filesystem::create_directories(dir_ / "folder/Brimstow");
  auto loc = app.svc()->Locations().AddDriveLocation(app.ctx(), "anna", "Drive", dir_ / "folder/Brimstow", {}, false);
  ASSERT_TRUE(loc);
  auto ev = app.svc()->Events().CreateEvent(app.ctx(), "anna", "Smith Wedding", "2024-06-01", 1, {loc->ID});
  ASSERT_TRUE(ev);

  const std::string out = dir_ / "report.json";
  desktop_.AnswerSave(out);
  auto path = ExportReport(app, ev->ID, "CSV");  // only "csv" is CSV
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, out);
  ASSERT_EQ(desktop_.Saves().size(), 1u);
  EXPECT_EQ(desktop_.Saves()[0], "2024-06-01_Smith-Wedding.json|Export event report");
  EXPECT_TRUE(ReadFile(out).starts_with("{\n  \"event\": {"));
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));

  desktop_.AnswerSave(dir_ / "report.csv");
  ASSERT_TRUE(ExportReport(app, ev->ID, "csv"));
  EXPECT_EQ(ReadFile(dir_ / "report.csv"), "card,owner,path,size,hash,auditSeq,auditHash\n");

  desktop_.AnswerSave(dir_ / "report.pdf");
  ASSERT_TRUE(ExportReport(app, ev->ID, "pdf"));
  EXPECT_EQ(desktop_.Saves().back(), "2024-06-01_Smith-Wedding.pdf|Export event report");
  EXPECT_TRUE(ReadFile(dir_ / "report.pdf").starts_with("%PDF-"));

  desktop_.AnswerSave("");  // cancelled: no path, no error, no file
  auto cancelled = ExportReport(app, ev->ID, "xml");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  EXPECT_EQ(desktop_.Saves().back(), "2024-06-01_Smith-Wedding.json|Export event report");
  EXPECT_FALSE(ExportReport(app, 4242, "csv"));

  desktop_.AnswerSave(dir_ / "gone/report.csv");
  auto unwritable = ExportReport(app, ev->ID, "csv");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "open " + (dir_ / "gone/report.csv") + ": no such file or directory");
}

TEST(ListFolder, aMissingFolderIsNamedWithTheSystemsReason) {
  TempDir dir;
  auto listing = ListFolder(dir / "gone");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "list " + (dir / "gone") + ": no such file or directory");
}

}  // namespace
}  // namespace shell
