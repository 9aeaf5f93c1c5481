// Hostile input over the bridge: every bound operation called the way a careless user's page or a
// hostile program on the same machine would call it, against a library with a real drive and card
// (tmpfs in a volumes folder of the test's own). Whatever comes in, every call is answered with its
// documented status and a JSON body, nothing is written off the test's folders, the library and its
// audit chain stay sound, and the bridge goes on answering. Root (for the mounts); skipped otherwise.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "backup/events/events.h"
#include "base/json.h"
#include "shell/app.h"
#include "shell/bindings.h"
#include "shell/bridge.h"
#include "shell/tests/fakes.h"
#include "store/store.h"

namespace shell {
namespace {

using testing::FakeDesktop;
using testing::FolderEnv;
using testing::SendRaw;
using testing::TempDir;

namespace fs = std::filesystem;

constexpr std::string_view kToken = "6f1c0e2b9a4d7f3e8c5b1a0d9e8f7c6b5a4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b";

// Operations that undo what the others work on run last.
const std::vector<std::string> kLast = {"EjectCard", "RemoveBackups", "DeleteEvent"};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the test's drive and card needs root";
    App::Hooks h;
    h.login_name = [] { return std::optional<std::string>("tester"); };
    h.exit = [](int) { FAIL() << "start-up failed"; };
    h.eject = [](const std::string&) { return base::Ok(); };
    app_ = std::make_unique<App>(desktop_, h);
    card::PollDetector fast{dir_ / "vols", std::chrono::milliseconds(50), card::DescribeVolume};
    ASSERT_TRUE(app_->startup(base::Context::Background(), fast));

    ASSERT_EQ(mounts_.Tmpfs(dir_ / "vols/DRIVE", "size=32m"), "");
    const std::string staging = dir_ / "staging";
    ASSERT_EQ(mounts_.Tmpfs(staging, "size=8m"), "");
    fs::create_directories(staging + "/DCIM/100CANON");
    std::ofstream(staging + "/DCIM/100CANON/IMG_0001.JPG") << "jpeg bytes";
    std::ofstream(staging + "/DCIM/100CANON/IMG_0002.JPG") << "more jpeg bytes";
    card_ = dir_ / "vols/CARD";
    ASSERT_EQ(mounts_.Move(staging, card_), "");
    ASSERT_TRUE(desktop_.WaitFor("card:inserted"));
    auto drive = app_->volumes().UseDrive(dir_ / "vols/DRIVE", "Drive A");
    ASSERT_TRUE(drive) << drive.error().message();
    location_ = drive->ID;
    auto ev = app_->svc()->Events().CreateEvent(app_->ctx(), "tester", "Wedding", "2024-06-01", 1, {location_});
    ASSERT_TRUE(ev) << ev.error().message();
    event_ = ev->ID;

    // Where links lead: nothing may ever land there.
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "vols/LINK");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "vols/DRIVE/Brimstow/LINKED");

    BindOperations(registry_, *app_, &dialogs_);
    ASSERT_TRUE(bridge_.Start("127.0.0.1", 0));
  }
  void TearDown() override {
    bridge_.Stop();
    app_.reset();  // mounts_ undoes the mounts after
  }

  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + std::string(kToken)}}; }

  // One call with a body as given; its answer must be one the bridge documents.
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer Call(const std::string& op, const std::string& body, httplib::Headers headers = {}) {
    if (headers.empty()) headers = Auth();
    // A connection of its own per call: a refused call may leave its connection unusable.
    httplib::Client client("127.0.0.1", bridge_.Port());
    client.set_read_timeout(std::chrono::seconds(60));
    const auto t0 = std::chrono::steady_clock::now();
    auto res = client.Post(("/api/call/" + op).c_str(), headers, body, "application/json");
    const auto took = std::chrono::steady_clock::now() - t0;
    if (took > slowest_) {
      slowest_ = took;
      slowest_call_ = op + " " + Shown(body);
    }
    Answer a;
    if (!res) {
      ADD_FAILURE() << op << " " << Shown(body) << ": no answer (" << httplib::to_string(res.error()) << ")";
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    ++calls_;
    Check(op, body, a);
    return a;
  }

  static std::string Shown(const std::string& body) {
    return body.size() > 120 ? body.substr(0, 120) + fmt::format("... ({} bytes)", body.size()) : body;
  }

  void Check(const std::string& op, const std::string& body, const Answer& a) {
    SCOPED_TRACE(op + " " + Shown(body));
    static const std::set<int> documented = {200, 400, 401, 403, 404, 413};
    EXPECT_TRUE(documented.contains(a.status)) << a.status << " " << a.body;
    EXPECT_EQ(a.body.find(kToken), std::string::npos) << "the token never appears in an answer";
    if (a.status == 413) return;
    auto parsed = base::ParseJSON(a.body);
    ASSERT_TRUE(parsed) << "not JSON: " << Shown(a.body);
    if (a.status != 200) {
      EXPECT_TRUE(parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string()) << a.body;
    }
  }

  // The most arguments op takes, and the fewest, from what it says when given none ("takes 6 to 7
  // arguments" when the last may be left out).
  std::pair<size_t, size_t> Arity(const std::string& op) {
    const Answer a = Call(op, "[]");
    std::smatch m;
    static const std::regex takes(R"(takes (?:(\d+) to )?(\d+) arguments?, got 0)");
    if (a.status == 400 && std::regex_search(a.body, m, takes)) {
      const size_t most = std::stoul(m[2]);
      return {most, m[1].matched ? std::stoul(m[1]) : most};
    }
    return {0, 0};
  }

  // Arguments of the right types, found by trying plausible values position by position until the
  // operation stops saying that one is of the wrong type.
  std::vector<std::string> WellTyped(const std::string& op, size_t n) {
    const std::vector<std::string> tries = {std::to_string(event_), Quoted(card_), "true", "[]", R"({"eventId":1})"};
    std::vector<std::string> args(n, "null");
    for (size_t i = 0; i < n; ++i) {
      for (const auto& t : tries) {
        args[i] = t;
        const Answer a = Call(op, Array(args));
        if (a.body.find(fmt::format("argument {} of", i + 1)) == std::string::npos) break;
      }
    }
    return args;
  }

  static std::string Quoted(const std::string& s) { return base::EncodeJSON(base::Json(s)).value(); }
  static std::string Array(const std::vector<std::string>& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) out += (i ? "," : "") + args[i];
    return out + "]";
  }

  TempDir dir_;
  FolderEnv env_{dir_};
  FakeDesktop desktop_;
  std::unique_ptr<App> app_;
  quorvel::testing::Mounts mounts_;  // after dir_: unmounted before it is removed
  std::string card_;
  int64_t location_ = 0, event_ = 0;
  Registry registry_;
  EventHub hub_;
  DialogBroker dialogs_{hub_};
  Bridge bridge_{registry_, hub_, std::string(kToken), {}};
  int calls_ = 0;
  std::chrono::steady_clock::duration slowest_{};
  std::string slowest_call_;
};

TEST_F(Hostile, everyOperationAnswersEveryShapeOfArgumentsAndNothingLeavesTheTestsFolders) {
  const std::string vols = dir_ / "vols";
  httplib::Client client("127.0.0.1", bridge_.Port());
  const std::string links[] = {Quoted(vols + "/LINK"), Quoted(vols + "/DRIVE/Brimstow/LINKED")};
  // Values a careless or hostile caller sends, as JSON texts, for any argument.
  const std::vector<std::string> values = {
      "null",
      "true",
      "1.5",
      "-0.0",
      "1e300",
      "-1",
      "0",
      "-9223372036854775808",
      "9223372036854775807",
      "9223372036854775808",
      "9007199254740993",
      R"("")",
      R"("x")",
      R"("\u0000")",
      R"("a\u0001b\n\u007f\u2028")",
      R"("relative/folder")",
      R"(".")",
      R"("..")",
      R"("../../etc")",
      links[0],
      links[1],
      Quoted(vols + "/CARD/../DRIVE"),
      Quoted(vols + "/DRIVE/../../vols/CARD"),
      "[]",
      "[-1,9223372036854775807]",
      R"(["x",null])",
      "{}",
      R"({"locationId":-1,"eventId":"1"})",
      Quoted(std::string(600 * 1024, 'a')),
      Quoted(std::string(100000, '/')),
  };
  std::vector<std::string> ops = registry_.Names();
  std::stable_partition(ops.begin(), ops.end(),
                        [](const std::string& op) { return std::find(kLast.begin(), kLast.end(), op) == kLast.end(); });
  for (const auto& op : ops) {
    SCOPED_TRACE(op);
    const auto [n, least] = Arity(op);
    const std::vector<std::string> typed = WellTyped(op, n);
    Call(op, Array(typed));
    for (size_t i = 0; i < n; ++i) {
      for (const auto& v : values) {
        // Adding the folder a caller names, wherever it is, is what AddDriveLocation is for: a link
        // given to it names the folder the link leads to.
        if (op == "AddDriveLocation" && (v == links[0] || v == links[1])) continue;
        auto args = typed;
        args[i] = v;
        Call(op, Array(args));
      }
      // Invalid UTF-8 in a string, as bytes no JSON encoder would write.
      auto args = typed;
      args[i] = "\"\xff\xfe\xc3\x28\"";
      EXPECT_EQ(Call(op, Array(args)).status, 400);
    }
    // Missing and extra arguments, and bodies that are no list of arguments.
    if (least > 0) {
      auto fewer = typed;
      fewer.resize(least - 1);
      EXPECT_EQ(Call(op, Array(fewer)).status, 400);
    }
    auto more = typed;
    more.push_back("null");
    EXPECT_EQ(Call(op, Array(more)).status, 400);
    for (const char* body : {"{}", "1", "\"x\"", "[", "[1,]", "\xff"}) EXPECT_EQ(Call(op, body).status, 400);
    // Who may call: the token, this server's own Host and Origin.
    const std::string own_host = fmt::format("127.0.0.1:{}", bridge_.Port());
    const std::pair<httplib::Headers, int> callers[] = {
        {{{"X-Nothing", "1"}}, 401},
        {{{"Authorization", "Bearer " + std::string(kToken.substr(1))}}, 401},
        {{{"Authorization", "Bearer " + std::string(kToken)}, {"Host", "evil.example"}}, 403},
        {{{"Authorization", "Bearer " + std::string(kToken)}, {"Origin", "http://evil.example"}}, 403},
        {{{"Authorization", "Bearer " + std::string(kToken)}, {"Origin", "null"}}, 403},
    };
    for (const auto& [headers, want] : callers) EXPECT_EQ(Call(op, Array(typed), headers).status, want);
    // Bodies over the limit, with a length and chunked.
    EXPECT_EQ(Call(op, "[" + Quoted(std::string(kMaxBodyBytes, 'a')) + "]").status, 413);
    const std::string head = fmt::format(
        "POST /api/call/{} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
        "Transfer-Encoding: chunked\r\n\r\n",
        op, own_host, kToken);
    EXPECT_EQ(SendRaw(bridge_.Port(), head, 4 << 20, true).status, 413);
  }
  EXPECT_EQ(Call("NoSuchOperation", "[]").status, 404);
  // Not an operation's address at all: the server's own 404, without a body.
  EXPECT_EQ(client.Post("/api/call/../AppInfo", Auth(), "[]", "application/json")->status, 404);

  // The bridge still answers, the library is sound and its chain intact.
  const Answer info = Call("AppInfo", "[]");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(Call("VerifyAudit", "[]").body, R"("")");
  auto integrity = app_->svc()->DB().QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(integrity);
  EXPECT_EQ(integrity->Text(0), "ok");
  // Nothing landed where the links lead, in the folder the program runs in, or beside it.
  std::vector<std::string> off;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "elsewhere")) off.push_back(e.path().string());
  EXPECT_EQ(off, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(".brimstow"));
  EXPECT_FALSE(fs::exists("relative"));
  std::cout << "hostile input: " << ops.size() << " operations, " << calls_ << " calls; the slowest took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count() << " ms: " << slowest_call_
            << "\n";
}

}  // namespace
}  // namespace shell
