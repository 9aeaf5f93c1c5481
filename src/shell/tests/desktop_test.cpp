// The desktop's services: the sleep inhibitor of the login manager and desktop notifications,
// against fakes of both on private buses of the test's own, and the texts of the notifications.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "backup/testing.h"
#include "backup/events/events.h"
#include "shell/app.h"
#include "shell/face.h"
#include "shell/inhibit.h"
#include "shell/notify.h"
#include "shell/tests/dbus_fakes.h"
#include "shell/tests/fakes.h"

namespace shell {
namespace {

using testing::FakeDesktop;
using testing::FakeLogin;
using testing::FakeNotifications;
using testing::FolderEnv;
using testing::PrivateBus;
using testing::TempDir;
using testing::WaitUntil;

namespace fs = std::filesystem;

// Rows go through NotificationFor as an event name and its parsed JSON. The location and final
// check builders are then called directly with structs, which reaches wording the table has no row
// for.
TEST(Notifications, sayWhatEndedWithItsCounts) {
  struct Case {
    const char* event;
    const char* payload;
    // A null summary marks a row whose event must stay silent. The loop then checks only that
    // nothing was returned and ignores body and urgent.
    const char* summary;  // nullptr: no notification
    const char* body;
    bool urgent;
  };
  // The counts choose the wording: verified 24 gives "24 copies", verified 1 gives "1 copy", and a
  // failure with 0 and 0 has no counts to give, so its body only points to the program. A
  // cancelled backup and an empty or null discrepancy list give no notification.
  const Case cases[] = {
      {"ingest:finished", R"({"ingestId":3,"status":"done","verified":24,"failed":0})", "Backup finished",
       "24 copies written and verified.", false},
      {"ingest:finished", R"({"ingestId":3,"status":"done","verified":1,"failed":0})", "Backup finished",
       "1 copy written and verified.", false},
      {"ingest:finished", R"({"ingestId":3,"status":"failed","verified":20,"failed":4})", "Backup failed",
       "4 copies failed, 20 verified. Open Quorvel to see which.", true},
      {"ingest:finished", R"({"ingestId":3,"status":"failed","verified":0,"failed":0})", "Backup failed",
       "Open Quorvel to see what went wrong.", true},
      {"ingest:finished", R"({"ingestId":3,"status":"cancelled","verified":2,"failed":0})", nullptr, "", false},
      {"location:checked",
       R"({"locationId":2,"discrepancies":[{"locationLabel":"Backup A","kind":"missing"},{"locationLabel":"Backup A","kind":"unexpected"}]})",
       "Differences found on Backup A", "2 differences to review under Locations.", false},
      {"location:checked", R"({"locationId":2,"discrepancies":[]})", nullptr, "", false},
      {"location:checked", R"({"locationId":2,"discrepancies":null,"error":"drive not responding"})", nullptr, "",
       false},
      {"card:inserted", R"({"path":"/media/x"})", nullptr, "", false},
      {"ingests:progress", "[]", nullptr, "", false},
  };
  for (const auto& c : cases) {
    auto n = NotificationFor(c.event, base::Json::parse(c.payload));
    if (!c.summary) {
      EXPECT_FALSE(n) << c.event << " " << c.payload;
      continue;
    }
    // Fatal, unlike the checks after it, because those dereference n.
    ASSERT_TRUE(n) << c.event << " " << c.payload;
    EXPECT_EQ(n->Summary, c.summary) << c.payload;
    EXPECT_EQ(n->Body, c.body) << c.payload;
    EXPECT_EQ(n->Urgent, c.urgent) << c.payload;
  }

  // Only the label is set, as the text needs nothing else. No discrepancies must give no
  // notification at all, and a single one must give "1 difference", where the table's row covers
  // the plural.
  backup::Discrepancy d;
  d.LocationLabel = "Shelf";
  EXPECT_FALSE(DriveCheckNotification({}));
  EXPECT_EQ(DriveCheckNotification({d})->Summary, "Differences found on Shelf");
  EXPECT_EQ(DriveCheckNotification({d})->Body, "1 difference to review under Locations.");

  backup::CloseSummary good;
  good.AllGood = true;
  good.Reverified = 12;
  auto passed = FinalCheckNotification("Smith wedding", good);
  EXPECT_EQ(passed.Summary, "Final check passed");
  EXPECT_EQ(passed.Body, "Smith wedding: every copy is where it belongs (12 copies read back).");
  EXPECT_FALSE(passed.Urgent);
  backup::CloseSummary bad;
  // The body quotes the first problem and only counts the others: two problems here, so one is
  // quoted and "1 more problem" follows.
  bad.Problems = {"Backup B is offline with 3 unverified copies", "no cards were backed up in this event"};
  auto problems = FinalCheckNotification("Smith wedding", bad);
  EXPECT_EQ(problems.Summary, "Final check found problems");
  EXPECT_EQ(problems.Body, "Smith wedding: Backup B is offline with 3 unverified copies (and 1 more problem)");
  EXPECT_TRUE(problems.Urgent);
}

// Private buses stand in for the system's and the session's for the test's life.
class DesktopBus : public ::testing::Test {
 protected:
  // D-Bus clients look up the bus addresses in these variables, so they must be set before a test
  // body makes anything that connects. A failed assertion here keeps the body from running, so no
  // test goes on with an empty address.
  void SetUp() override {
    ASSERT_FALSE(system_.address().empty()) << "dbus-daemon did not start";
    ASSERT_FALSE(session_.address().empty()) << "dbus-daemon did not start";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", system_.address().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", session_.address().c_str(), 1);
  }
  // Runs before the fixture's members are destroyed, so the variables are gone before the daemons
  // they point to.
  void TearDown() override {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The callback holds this, so whatever receives it must end before the fixture does. The tests
  // keep such objects as locals of their bodies, which is enough. The lock lets a test count lines
  // while another thread adds one.
  std::function<void(const std::string&)> Log() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    };
  }
  // Counts the lines that contain part. Lines are not removed, so the counts grow over a whole
  // test and can show that something was said exactly once.
  int Logged(const std::string& part) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  // GoogleTest builds a new fixture for each test, so each has its own two daemons, already
  // started when SetUp looks at their addresses.
  PrivateBus system_;
  PrivateBus session_;
  std::mutex mu_;  // guards log_
  std::vector<std::string> log_;
};

TEST_F(DesktopBus, theInhibitorIsHeldForEachBusyStretchAndReleasedAfter) {
  FakeLogin login(system_.address());
  ASSERT_EQ(login.error(), "");
  // Declared before the inhibitor, which reads it by reference and so must be destroyed first.
  // Atomic, since it may be read on another thread while the test changes it.
  std::atomic<bool> busy{false};
  auto inhibitor = std::make_unique<SleepInhibitor>([&] { return busy.load(); }, Log(), std::chrono::milliseconds(5));
  // A call that must not happen cannot be waited for, so the test sleeps for ten of the 5 ms
  // intervals and then looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(login.Calls().empty()) << "nothing runs, nothing is asked";

  // The login manager sees a call before the program has its answer, and the program logs after it
  // took or released the inhibitor: each step waits for the program's log line, then checks.
  busy = true;
  ASSERT_TRUE(WaitUntil([&] { return login.Held() == 1 && Logged("keeping the computer awake") == 1; }));
  const auto calls = login.Calls();
  // Fatal because calls[0] is read next. One call is expected although busy stayed true over many
  // intervals: the inhibitor is kept, not asked for again.
  ASSERT_EQ(calls.size(), 1u) << "one inhibitor for the whole stretch";
  EXPECT_EQ(calls[0].what, "sleep:idle");
  EXPECT_EQ(calls[0].who, "Quorvel");
  EXPECT_EQ(calls[0].why, "Backing up camera cards");
  EXPECT_EQ(calls[0].mode, "block");
  // Letting go means closing the descriptor: the fake's pipe then reports a hang-up and Held()
  // drops to 0.
  busy = false;
  EXPECT_TRUE(WaitUntil([&] { return login.Held() == 0 && Logged("released") == 1; })) << "released when nothing runs";

  busy = true;
  // Held() tells the present state, while log lines and calls add up, so the second stretch
  // expects one inhibitor held but two of each of the others.
  ASSERT_TRUE(WaitUntil([&] { return login.Held() == 1 && Logged("keeping the computer awake") == 2; }));
  EXPECT_EQ(login.Calls().size(), 2u);
  // busy is still true, so this release can only come from the destructor.
  inhibitor.reset();
  EXPECT_TRUE(WaitUntil([&] { return login.Held() == 0 && Logged("released") == 2; }))
      << "released when the program ends";
  EXPECT_EQ(Logged("keeping the computer awake"), 2);
  EXPECT_EQ(Logged("released"), 2);
}

TEST_F(DesktopBus, withoutTheServicesTheProgramSaysSoOnceAndGoesOn) {
  // Nothing owns the login manager's or the notification server's name on these buses.
  std::atomic<bool> busy{true};
  SleepInhibitor inhibitor([&] { return busy.load(); }, Log(), std::chrono::milliseconds(5));
  // The predicate answers whether the window is in front. With false, Send does try the bus, and
  // so meets the missing server.
  Notifier notifier([] { return false; }, Log());
  notifier.Send({"Backup finished", "1 copy written and verified.", false});
  ASSERT_TRUE(WaitUntil([&] { return Logged("no login manager answers") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Logged("no notification server answers") == 1; }));
  busy = false;
  // Ten intervals of 5 ms give the inhibitor time to see the false. Without the pause the two busy
  // stretches could pass for one, and the second request would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  busy = true;  // a second stretch asks again, and says nothing more
  notifier.Send({"Backup finished", "2 copies written and verified.", false});
  // Time for a repeated complaint to turn up, as its absence gives nothing to wait for. Both
  // counts must still be 1 afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Logged("no login manager answers"), 1);
  EXPECT_EQ(Logged("no notification server answers"), 1);
  EXPECT_EQ(Logged("keeping the computer awake"), 0);
}

// The App with its faces' wiring: what keeps the computer awake is what the App calls busy.
TEST_F(DesktopBus, aRunningBackupOrFinalCheckKeepsTheComputerAwake) {
  FakeLogin login(system_.address());
  ASSERT_EQ(login.error(), "");
  TempDir dir;
  FolderEnv env(dir);
  Face face;
  FakeDesktop desktop;
  App app(desktop);
  card::PollDetector fast{dir / "vols", std::chrono::milliseconds(50), card::DescribeVolume};
  ASSERT_TRUE(app.startup(base::Context::Background(), fast));
  ASSERT_TRUE(face.Start(app, nullptr, "127.0.0.1", 0, {}));
  // One whole poll interval and a margin, so that an idle App has been looked at before Held() is
  // checked.
  std::this_thread::sleep_for(kInhibitPoll + std::chrono::milliseconds(200));
  EXPECT_EQ(login.Held(), 0);

  // A registered ingest makes the App busy without any copying. The same id, 7, must be used to
  // take it away again.
  backup::testing::RegisterFakeIngest(*app.svc(), 7, {.VolumePath = dir / "vols/CARD", .CardLabel = "card-a"});
  EXPECT_TRUE(WaitUntil([&] { return login.Held() == 1; })) << "a backup runs";
  backup::testing::UnregisterIngest(*app.svc(), 7);
  EXPECT_TRUE(WaitUntil([&] { return login.Held() == 0; })) << "it ended";

  // The App counts as busy for as long as this handle lives, so resetting it ends the pretended
  // check.
  auto check = app.track();  // as the final check holds it
  EXPECT_TRUE(WaitUntil([&] { return login.Held() == 1; })) << "a final check runs";
  check.reset();
  EXPECT_TRUE(WaitUntil([&] { return login.Held() == 0; }));
  app.shutdown();
  face.Stop();
}

// A desktop whose window is in front or not, as the window face's is.
class WindowDesktop : public FakeDesktop {
 public:
  // The lambda reads focused anew at each call, so a test can change the window's state between
  // two notifications.
  explicit WindowDesktop(std::function<void(const std::string&)> log)
      : notifier_([this] { return focused.load(); }, std::move(log)) {}
  // The base class comes first, so WaitFor can return before the notifier has handled the same
  // event. Tests must therefore wait for the server separately.
  void Emit(const std::string& name, const base::Json& payload) override {
    FakeDesktop::Emit(name, payload);
    notifier_.OnEvent(name, payload);
  }
  // Takes a ready-made notification, without the choice by event name that OnEvent makes.
  void Notify(const Notification& n) override { notifier_.Send(n); }
  std::atomic<bool> focused{false};

 private:
  // Declared after focused, which its predicate reads: it is built later and destroyed earlier.
  Notifier notifier_;
};

TEST_F(DesktopBus, aBackupThatFinishesWhileTheWindowIsNotInFrontIsNotified) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a test card needs root";
  FakeNotifications server(session_.address());
  ASSERT_EQ(server.error(), "");
  TempDir dir;
  FolderEnv env(dir);
  quorvel::testing::Mounts mounts;  // undone after the App below has gone
  {
    WindowDesktop desktop(Log());
    App app(desktop);
    card::PollDetector fast{dir / "vols", std::chrono::milliseconds(50), card::DescribeVolume};
    ASSERT_TRUE(app.startup(base::Context::Background(), fast));

    // A drive folder, an event backed up to it, and a card filled elsewhere and moved in whole.
    fs::create_directories(dir / "drive");
    auto loc = app.volumes().AddDriveLocation("Backup A", dir / "drive", true);
    ASSERT_TRUE(loc) << loc.error().message();
    auto ev = app.svc()->Events().CreateEvent(app.ctx(), "tester", "Smith wedding", "2026-06-01", 1, {loc->ID});
    ASSERT_TRUE(ev) << ev.error().message();
    const std::string staging = dir / "staging";
    ASSERT_EQ(mounts.Tmpfs(staging, "size=4m"), "");
    fs::create_directories(staging + "/DCIM/100CANON");
    std::ofstream(staging + "/DCIM/100CANON/IMG_0001.JPG") << "jpeg bytes";
    const std::string card = dir / "vols/EOS_DIGITAL";
    ASSERT_EQ(mounts.Move(staging, card), "");
    ASSERT_TRUE(desktop.WaitFor("card:inserted"));

    auto ingest = app.volumes().StartBackup(ev->ID, card, true, {}, false, "Anna Berg");
    ASSERT_TRUE(ingest) << ingest.error().message();
    ASSERT_TRUE(desktop.WaitFor("ingest:finished"));
    ASSERT_TRUE(WaitUntil([&] { return server.All().size() == 1; }));
    const auto shown = server.All()[0];
    EXPECT_EQ(shown.app, "Quorvel");
    EXPECT_EQ(shown.summary, "Backup finished");
    EXPECT_EQ(shown.body, "1 copy written and verified.");
    EXPECT_EQ(shown.icon, "org.quorvel.Quorvel");
    EXPECT_EQ(shown.desktop_entry, "org.quorvel.Quorvel");
    EXPECT_EQ(shown.urgency, 1);

    // In front, the window shows it all itself: nothing goes to the desktop.
    desktop.focused = true;
    desktop.Notify(FinalCheckNotification("Smith wedding", backup::CloseSummary{}));
    desktop.focused = false;
    desktop.Notify({"Final check passed", "marker", false});
    ASSERT_TRUE(WaitUntil([&] { return server.All().size() == 2; }));
    EXPECT_EQ(server.All()[1].body, "marker");
    app.shutdown();
  }
}

}  // namespace
}  // namespace shell
