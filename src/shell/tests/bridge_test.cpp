#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "shell/app.h"
#include "shell/bindings.h"
#include "shell/tests/fakes.h"

namespace shell {
namespace {

using testing::RawAnswer;
using testing::SendRaw;
using testing::WaitUntil;

constexpr std::string_view kIndex = "<!doctype html><div id=\"app\"></div>";
const Asset kAssets[] = {{"/index.html", kIndex}, {"/assets/app.js", "console.log(1)"}};

// A bridge on a free loopback port with a few operations of the tests' own.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bind(registry_, "Add", [](int64_t a, int64_t b) { return a + b; });
    // The last argument may be left out.
    Bind(registry_, "Mark",
         [](std::string s, std::optional<bool> loud) { return s + (loud ? (*loud ? "!" : ".") : "?"); });
    Bind(registry_, "Greet", [](std::string name, bool loud, std::vector<int64_t> ids) -> base::Result<std::string> {
      return fmt::format("{}{} {}", loud ? "HELLO " : "hello ", name, ids.size());
    });
    Bind(registry_, "Fail", []() -> base::Status { return base::Fail("card at /v/X is no longer inserted"); });
    Bind(registry_, "Nothing", [] {});
    Bind(registry_, "Filter",
         [](backup::DiscrepancyFilter f) { return fmt::format("{} {} {}", f.LocationID, f.EventID, f.UnackedOnly); });
    // Sends one event, waits until a stream has passed it on, then sends a second: the events of a
    // call reach the front end while the call still runs.
    Bind(registry_, "Work", [this](int64_t n) -> base::Result<int64_t> {
      for (int64_t i = 0; i < n; ++i) hub_.Publish("step", i);
      if (!WaitUntil([&] { return seen_.load() >= 1; })) return base::Fail("the first event never arrived");
      hub_.Publish("step", n);
      return n;
    });
    BindAnswer();
    bridge_.SetThumbnails([](int64_t id) -> base::Result<std::optional<std::string>> {
      if (id == 13) return base::Fail("library closed");
      if (id == 7) return std::optional<std::string>("\xff\xd8\xff thumbnail 7");
      return std::optional<std::string>{};
    });
    ASSERT_TRUE(bridge_.Start("127.0.0.1", 0));
    host_ = fmt::format("127.0.0.1:{}", bridge_.Port());
  }
  void BindAnswer() {
    Bind(registry_, "AnswerDialog",
         [this](int64_t id, std::string answer) { return dialogs_.AnswerDialog(id, answer); });
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", bridge_.Port());
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }
  httplib::Headers Auth(std::string token = "secret") { return {{"Authorization", "Bearer " + token}}; }
  httplib::Result Call(const std::string& op, const std::string& body, httplib::Headers h = {}) {
    // Empty headers stand for the right token. A test that wants no token must therefore pass some
    // other header, as the "no token" case does with X-Other.
    if (h.empty()) h = Auth();
    return Client().Post(("/api/call/" + op).c_str(), h, body, "application/json");
  }

  // Reads /api/events on a thread of its own, collecting what arrives.
  struct Stream {
    std::thread thread;
    // Guards text, which the reader thread appends to while the test searches it. The two flags
    // are atomic and are read without it.
    std::mutex mu;
    std::string text;
    std::atomic<bool> open{false};
    std::atomic<bool> stop{false};
  };
  // Returns once bytes have arrived and the hub counts a subscriber, so events published
  // afterwards are not missed. The caller must end and join the thread before the Stream goes
  // away, as destroying a running std::thread terminates the process.
  std::unique_ptr<Stream> OpenStream() {
    auto s = std::make_unique<Stream>();
    // Stays valid when the unique_ptr is returned, because the Stream itself does not move.
    Stream* raw = s.get();
    s->thread = std::thread([this, raw] {
      httplib::Client c("127.0.0.1", bridge_.Port());
      c.set_read_timeout(std::chrono::seconds(30));
      c.Get("/api/events", Auth(), [&](const char* data, size_t len) {
        std::lock_guard lock(raw->mu);
        raw->text.append(data, len);
        raw->open = true;
        // Searches all the text so far, not just the new piece, because an event may arrive split
        // over two reads.
        if (raw->text.find("event: step") != std::string::npos) seen_ = 1;
        // Returning false ends the request, but this runs only when data arrives. Setting stop is
        // therefore not enough: an event has to follow it.
        return !raw->stop.load();
      });
    });
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(WaitUntil([&] { return s->open.load() && hub_.Subscribers() > 0; }));
    return s;
  }
  std::string Text(Stream& s) {
    std::lock_guard lock(s.mu);
    return s.text;
  }

  Registry registry_;
  EventHub hub_;
  DialogBroker dialogs_{hub_};
  // Constructed before SetUp binds anything, and destroyed before the registry, the hub and the
  // dialogs declared above it.
  Bridge bridge_{registry_, hub_, "secret", kAssets};
  std::string host_;
  std::atomic<int> seen_{0};
};

TEST_F(BridgeTest, callsNeedTheTokenButTheFrontEndFilesDoNot) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    int want;
  } cases[] = {
      {"right token", Auth(), 200},
      {"no token", {{"X-Other", "1"}}, 401},
      {"wrong token", Auth("secreT"), 401},
      {"token prefix", Auth("secre"), 401},
      {"not bearer", {{"Authorization", "Basic secret"}}, 401},
  };
  for (const auto& c : cases) {
    auto res = Call("Add", "[2,3]", c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.want) << c.name;
    if (c.want == 200) {
      EXPECT_EQ(res->body, "5");
    }
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << "the token never appears in an answer";
  }
  auto page = Client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kIndex);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Client().Get("/assets/app.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Client().Get("/missing.js")->status, 404);
  EXPECT_EQ(Client().Get("/api/events")->status, 401);
  EXPECT_EQ(Client().Post("/index.html", "x", "text/plain")->status, 405);
}

TEST_F(BridgeTest, thumbnailsAreServedByFileIdBehindTheToken) {
  struct Case {
    const char* path;
    httplib::Headers headers;
    int want;
    std::string type;
  };
  const Case cases[] = {
      {"/api/thumbnail/7", Auth(), 200, "image/jpeg"},
      {"/api/thumbnail/7", {}, 401, "application/json"},
      {"/api/thumbnail/7", Auth("wrong"), 401, "application/json"},
      {"/api/thumbnail/8", Auth(), 404, "application/json"},
      {"/api/thumbnail/13", Auth(), 500, "application/json"},
      {"/api/thumbnail/x7", Auth(), 404, "text/plain"},
      {"/api/thumbnail/1234567890123456789", Auth(), 404, "text/plain"},
  };
  for (const auto& c : cases) {
    auto res = Client().Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.want) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    if (c.want == 200) {
      EXPECT_EQ(res->body, "\xff\xd8\xff thumbnail 7");
    }
  }
}

TEST_F(BridgeTest, foreignHostsAndOriginsAreRefused) {
  const std::string own_origin = "http://" + host_;
  struct Case {
    const char* name;
    httplib::Headers extra;
    int want;
  } cases[] = {
      {"own origin", {{"Origin", own_origin}}, 200},
      {"no origin", {}, 200},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"localhost for 127.0.0.1", {{"Origin", fmt::format("http://localhost:{}", bridge_.Port())}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    auto h = Auth();
    h.insert(c.extra.begin(), c.extra.end());
    auto res = Call("Add", "[1,1]", h);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.want) << c.name;
  }
  // A name that resolves to this address (DNS rebinding) still carries its own Host.
  for (const std::string& host : {std::string("evil.example"), fmt::format("evil.example:{}", bridge_.Port()),
                                  fmt::format("localhost:{}", bridge_.Port())}) {
    auto h = Auth();
    h.emplace("Host", host);
    auto res = Call("Add", "[1,1]", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << host;
    h.erase("Authorization");
    EXPECT_EQ(Client().Get("/", h)->status, 403) << host;
  }
}

// Bodies are compared whole, so the wording of each error is part of what is tested.
// 9223372036854775807 is the largest int64_t, and adding 0 returns it without overflow; one more
// must be refused, not wrapped. 18446744073709551615 would turn into -1 if it were simply
// converted. An empty body counts as no arguments, null as an empty list, and a field missing from
// a filter as 0 or false.
TEST_F(BridgeTest, answersEachKindOfFailureWithItsStatusAndMessage) {
  struct Case {
    const char* op;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"Greet", R"(["ann", true, [1,2]])", 200, R"("HELLO ann 2")"},
      {"Greet", R"(["ann", false, null])", 200, R"("hello ann 0")"},
      {"Nothing", "[]", 200, "null"},
      {"Nothing", "", 200, "null"},
      {"Fail", "[]", 400, R"({"error":"card at /v/X is no longer inserted"})"},
      {"Nope", "[]", 404, R"({"error":"unknown operation \"Nope\""})"},
      {"Add", "[1]", 400, R"({"error":"Add takes 2 arguments, got 1"})"},
      {"Add", "[1,2,3]", 400, R"({"error":"Add takes 2 arguments, got 3"})"},
      {"Add", R"([1,"2"])", 400, R"({"error":"argument 2 of Add must be an integer"})"},
      {"Add", "[1.5,2]", 400, R"({"error":"argument 1 of Add must be an integer"})"},
      // The largest ids there are, and the first integers beyond them, which no id is.
      {"Add", "[9223372036854775807,0]", 200, "9223372036854775807"},
      {"Add", "[-9223372036854775808,0]", 200, "-9223372036854775808"},
      {"Add", "[0,9223372036854775808]", 400, R"({"error":"argument 2 of Add must be an integer"})"},
      {"Add", "[18446744073709551615,0]", 400, R"({"error":"argument 1 of Add must be an integer"})"},
      {"Greet", R"(["ann", true, [18446744073709551615]])", 400, R"({"error":"argument 3 of Greet must be a list"})"},
      {"Greet", R"(["ann", 1, []])", 400, R"({"error":"argument 2 of Greet must be true or false"})"},
      {"Greet", R"(["ann", true, ["x"]])", 400, R"({"error":"argument 3 of Greet must be a list"})"},
      {"Add", R"({"a":1})", 400, R"({"error":"the arguments must be a JSON array"})"},
      {"Filter", R"([{"locationId":0,"eventId":4,"unackedOnly":true}])", 200, R"("0 4 true")"},
      {"Filter", R"([{"unackedOnly":true}])", 200, R"("0 0 true")"},
      {"Filter", R"([{"eventId":"4"}])", 400, R"({"error":"argument 1 of Filter must be a filter object"})"},
      {"Filter", R"([[1,2]])", 400, R"({"error":"argument 1 of Filter must be a filter object"})"},
      {"Mark", R"(["a"])", 200, R"("a?")"},
      {"Mark", R"(["a",null])", 200, R"("a?")"},
      {"Mark", R"(["a",true])", 200, R"("a!")"},
      {"Mark", R"(["a",false])", 200, R"("a.")"},
      {"Mark", R"(["a","yes"])", 400, R"({"error":"argument 2 of Mark must be true or false"})"},
      {"Mark", "[]", 400, R"({"error":"Mark takes 1 to 2 arguments, got 0"})"},
      {"Mark", R"(["a",true,1])", 400, R"({"error":"Mark takes 1 to 2 arguments, got 3"})"},
  };
  for (const auto& c : cases) {
    auto res = Call(c.op, c.body);
    ASSERT_TRUE(res) << c.op << " " << c.body;
    EXPECT_EQ(res->status, c.status) << c.op << " " << c.body;
    EXPECT_EQ(res->body, c.want) << c.op << " " << c.body;
  }
  auto bad = Call("Add", "[1,");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Only the start is compared, since the rest of the text depends on the JSON parser.
  EXPECT_TRUE(bad->body.starts_with(R"({"error":"invalid JSON: )")) << bad->body;
}

TEST_F(BridgeTest, refusesBodiesOverOneMebibyte) {
  // The brackets, quotes and other arguments add 15 bytes around the letters, so this body is 85
  // bytes under the limit and the big one below is 15 over it.
  const std::string fits = "[\"" + std::string(kMaxBodyBytes - 100, 'a') + "\", false, []]";
  auto ok = Call("Greet", fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  const std::string big = "[\"" + std::string(kMaxBodyBytes, 'a') + "\", false, []]";
  auto res = Call("Greet", big);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST_F(BridgeTest, theBodyLimitHoldsForBodiesWithoutALength) {
  // The requests are written by hand, so they must carry the Host and token themselves; otherwise
  // they would be refused before the limit matters.
  const std::string auth = fmt::format("Host: {}\r\nAuthorization: Bearer secret\r\n", host_);
  const std::string chunked = "POST /api/call/Nothing HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string until_close = "POST /api/call/Nothing HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n";
  // 256 MiB, far more than socket buffers hold, so the client can tell a server that stops reading
  // from one that takes in everything.
  constexpr int64_t kHuge = 256 << 20;
  struct Case {
    const char* name;
    const std::string& head;
    int64_t body_bytes;
    bool chunked;
    int want;
  } cases[] = {
      {"small chunked body", chunked, 1000, true, 400},  // read whole: Nothing takes no argument
      {"chunked body at the limit", chunked, static_cast<int64_t>(kMaxBodyBytes), true, 400},
      {"chunked body over the limit", chunked, kHuge, true, 413},
      {"body without a length, up to the end of the connection", until_close, kHuge, false, 413},
  };
  for (const auto& c : cases) {
    const RawAnswer got = SendRaw(bridge_.Port(), c.head, c.body_bytes, c.chunked);
    // A 400 shows that the body passed the limit and was refused for its content, so the case at
    // the limit proves that exactly kMaxBodyBytes still fits.
    EXPECT_EQ(got.status, c.want) << c.name;
    // The server stops reading soon after the limit instead of holding the whole body.
    if (c.want == 413) {
      // The bound of 64 MiB is loose because bytes already in the socket buffers count as sent
      // even if the server never reads them.
      EXPECT_LT(got.sent, 64 << 20) << c.name;
    }
  }
  // An ordinary call still works after the refused ones.
  auto res = Call("Add", "[2,3]");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "5");
}

TEST_F(BridgeTest, eventsArriveInOrderWhileACallRuns) {
  auto stream = OpenStream();
  // Publishes 0 to 19, waits for the reader to see a step, then publishes 20: 21 events in all.
  auto res = Call("Work", "[20]");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The call and the stream use separate connections, so the answer may come before the last event
  // does.
  ASSERT_TRUE(WaitUntil([&] { return Text(*stream).find("data: 20\n") != std::string::npos; }));
  std::string want;
  for (int i = 0; i <= 20; ++i) want += fmt::format("event: step\ndata: {}\n\n", i);
  std::string got = Text(*stream);
  // Comments (": connected", ": ping") may sit between events; the events themselves are in order.
  std::string events;
  for (size_t pos = 0; pos < got.size();) {
    // A blank line ends each block. Cutting at end + 2 keeps it in the block, so the joined events
    // can be compared with want; an unfinished block at the end is left out.
    size_t end = got.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = got.substr(pos, end + 2 - pos);
    if (!block.starts_with(":")) events += block;
    pos = end + 2;
  }
  EXPECT_EQ(events, want);
  stream->stop = true;
  // Gives the reader data, so that its callback runs and sees stop.
  hub_.Publish("wake", nullptr);
  stream->thread.join();
  // The server learns that the reader left from the first write that fails.
  EXPECT_TRUE(WaitUntil([&] {
    // Published again on each try, because the first write after the reader has closed its end can
    // still succeed.
    hub_.Publish("wake", nullptr);
    return hub_.Subscribers() == 0;
  })) << "a closed stream unsubscribes";
}

TEST_F(BridgeTest, stopEndsOpenStreams) {
  auto stream = OpenStream();
  bridge_.Stop();
  stream->thread.join();  // would hang if the stream were left waiting
  // A false result means that no answer came at all, not an error status: the bridge no longer
  // serves its port.
  EXPECT_FALSE(Client().Get("/"));
}

// Raw connections to the bridge: each sends `head`, then nothing or, when it trickles, one more
// byte every 200 ms while Watch runs.
class RawConnections {
 public:
  using Clock = std::chrono::steady_clock;
  RawConnections(int port, const std::string& head, int silent, int trickling) {
    for (int i = 0; i < silent + trickling; ++i) {
      Conn c{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), i >= silent, Clock::now(), std::nullopt};
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
      conns_.push_back(c);
    }
  }
  ~RawConnections() {
    for (const auto& c : conns_) ::close(c.fd);
  }
  // Trickles and watches until every connection is closed by the server or `limit` has passed;
  // returns how long each one lasted, nullopt for those still open.
  std::vector<std::optional<Clock::duration>> Watch(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    auto open = [&] { return std::ranges::any_of(conns_, [](const Conn& c) { return !c.closed; }); };
    while (open() && Clock::now() < until) {
      for (auto& c : conns_) {
        if (c.closed) continue;
        bool gone = c.trickles && ::send(c.fd, "a", 1, MSG_NOSIGNAL) < 0;
        pollfd p{c.fd, POLLIN, 0};
        char buf[512];
        // Whatever the server answers before it closes is read and ignored.
        while (!gone && ::poll(&p, 1, 0) > 0) {
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) continue;
          gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          if (!gone) break;
        }
        if (gone) c.closed = Clock::now() - c.opened;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::vector<std::optional<Clock::duration>> out;
    for (const auto& c : conns_) out.push_back(c.closed);
    return out;
  }
  bool Trickles(size_t i) const { return conns_[i].trickles; }
  void Send(size_t i, std::string_view text) {
    EXPECT_EQ(::send(conns_[i].fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Reads connection i until all it has received holds `part` `times` times (within a minute).
  bool Expect(size_t i, std::string_view part, int times) {
    const auto until = Clock::now() + std::chrono::minutes(1);
    auto count = [&] {
      int n = 0;
      for (size_t at = received_.find(part); at != std::string::npos; at = received_.find(part, at + 1)) ++n;
      return n;
    };
    char buf[4096];
    while (count() < times && Clock::now() < until) {
      pollfd p{conns_[i].fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(conns_[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<size_t>(n));
    }
    return count() >= times;
  }

 private:
  struct Conn {
    int fd;
    bool trickles;
    Clock::time_point opened;
    std::optional<Clock::duration> closed;
  };
  std::vector<Conn> conns_;
  std::string received_;  // by Expect, of the one connection it reads
};

// Many more unfinished heads than there are workers, some of them trickling, and whole heads
// without a token whose bodies trickle: the page is answered at once all the same, kept-alive
// connections serve request after request, and each slow connection is closed within the head
// time-out. The event stream outlives it: the bound is on the head, not on the connection.
TEST_F(BridgeTest, unfinishedRequestHeadsHoldNoWorkerAndAreClosedWithinTheHeadTimeOut) {
  using Clock = RawConnections::Clock;
  auto stream = OpenStream();
  RawConnections slow(bridge_.Port(), fmt::format("POST /api/call/Add HTTP/1.1\r\nHost: {}\r\nX-Wait: ", host_),
                      3 * kWorkers, 4);
  // Whole heads that need no token, their bodies trickling.
  const std::string with_body = fmt::format("POST /x HTTP/1.1\r\nHost: {}\r\nContent-Length: 100000\r\n\r\n", host_);
  RawConnections bodies(bridge_.Port(), with_body, 0, 2 * kWorkers);
  auto watched = std::async(std::launch::async, [&] { return slow.Watch(3 * kHeadTimeout); });
  auto watched_bodies = std::async(std::launch::async, [&] { return bodies.Watch(3 * kHeadTimeout); });
  // Time for the server to take up every slow connection, as it would have them hold its workers.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  httplib::Client c("127.0.0.1", bridge_.Port());
  c.set_read_timeout(std::chrono::minutes(2));
  const auto asked = Clock::now();
  auto res = c.Post("/api/call/Add", Auth(), "[2,3]", "application/json");
  const auto took = Clock::now() - asked;
  EXPECT_TRUE(res && res->body == "5");
  EXPECT_LT(took, kHeadTimeout / 2) << "an authorised call waited behind the unfinished heads";
  // The page's connection carries request after request, two of them sent in one piece.
  const std::string get = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host_);
  RawConnections page(bridge_.Port(), get + get, 1, 0);
  EXPECT_TRUE(page.Expect(0, kIndex, 2));
  page.Send(0, get);
  EXPECT_TRUE(page.Expect(0, kIndex, 3));

  auto lasted = watched.get();
  std::vector<std::string> which;
  for (size_t i = 0; i < lasted.size(); ++i) {
    which.push_back(fmt::format("head {} ({})", i, slow.Trickles(i) ? "trickling" : "silent"));
  }
  for (const auto& d : watched_bodies.get()) {
    which.push_back(fmt::format("body {}", lasted.size()));
    lasted.push_back(d);
  }
  for (size_t i = 0; i < lasted.size(); ++i) {
    EXPECT_TRUE(lasted[i]) << which[i] << " is still open after three times the head time-out";
    if (lasted[i]) {
      EXPECT_LT(*lasted[i], 2 * kHeadTimeout) << which[i];
    }
  }

  // Past the head time-out, the stream still carries events and the kept-alive connection serves.
  hub_.Publish("step", 1);
  EXPECT_TRUE(WaitUntil([&] { return Text(*stream).find("event: step") != std::string::npos; }));
  stream->stop = true;
  hub_.Publish("wake", nullptr);
  stream->thread.join();
}

// Unfinished heads beyond what may wait at once: the longest waiting are closed at once rather
// than crowding out the page's connections.
TEST_F(BridgeTest, unfinishedRequestHeadsBeyondTheBoundCloseTheOldest) {
  constexpr int kOver = 40;
  RawConnections slow(bridge_.Port(), "GET / HTTP/1.1\r\n", kHeadConnections + kOver, 0);
  const auto lasted = slow.Watch(kHeadTimeout / 2);
  // The excess is closed during the watch. On a loaded machine the connections open slowly (the
  // listen queue of httplib's build holds 5, so a connect may wait for its retry), and the oldest
  // may reach their own head time-out first: only those closed before it count against the bound.
  const auto closed = std::ranges::count_if(lasted, [](const auto& d) { return d.has_value(); });
  const auto early = std::ranges::count_if(lasted, [](const auto& d) { return d.has_value() && *d < kHeadTimeout; });
  EXPECT_GE(closed, kOver);
  EXPECT_LE(early, kOver + 5) << "more were closed than the bound asks for";
  auto res = Call("Add", "[2,3]");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "5");
}

TEST(BridgeStart, bindsOnlyToLoopbackAddresses) {
  Registry r;
  EventHub hub;
  // Covers all interfaces, a private network address, a name, an empty host, and a name that
  // merely begins with a loopback address.
  for (const char* host : {"0.0.0.0", "192.168.1.10", "example.com", "", "127.0.0.1.evil"}) {
    Bridge b(r, hub, "t", {});
    auto st = b.Start(host, 0);
    ASSERT_FALSE(st) << host;
    EXPECT_EQ(st.error().message(), base::Quote(host) + " is not a loopback address");
  }
  // The same arguments with a loopback address must start, which shows that the refusals above
  // come from the host.
  Bridge b(r, hub, "t", {});
  EXPECT_TRUE(b.Start("127.0.0.1", 0));
}

TEST_F(BridgeTest, dialogsGoToTheFrontEndAndComeBackThroughAnswerDialog) {
  BrowserDesktop desktop(hub_, dialogs_);
  MessageDialog d{"question",    "Backups are still running", "Quit anyway?", {"Keep running", "Quit"}, "Keep running",
                  "Keep running"};

  // Nobody listens: the dialog fails at once instead of waiting for ever. A dialog that waited would
  // end with its context's deadline, which is far off and says so in its error.
  auto [waiting, stop_waiting] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  auto alone = desktop.Message(waiting, d);
  stop_waiting();
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "cannot show the dialog: no window is connected");

  auto stream = OpenStream();
  auto asked = std::async(std::launch::async, [&] { return desktop.Message(base::Context::Background(), d); });
  ASSERT_TRUE(WaitUntil([&] { return Text(*stream).find("event: dialog:open") != std::string::npos; }));
  EXPECT_NE(Text(*stream).find(
                R"(data: {"id":1,"kind":"question","title":"Backups are still running","message":"Quit anyway?",)"
                R"("buttons":["Keep running","Quit"],"defaultButton":"Keep running","cancelButton":"Keep running"})"),
            std::string::npos)
      << Text(*stream);
  auto wrong = Call("AnswerDialog", R"([7, "Quit"])");
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(wrong->body, R"({"error":"no dialog 7 is waiting for an answer"})");
  EXPECT_EQ(Call("AnswerDialog", R"([1, "Quit"])")->status, 200);
  auto answer = asked.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Quit");
  EXPECT_TRUE(
      WaitUntil([&] { return Text(*stream).find("event: dialog:closed\ndata: {\"id\":1}") != std::string::npos; }));
  EXPECT_EQ(Call("AnswerDialog", R"([1, "Quit"])")->status, 400) << "a dialog is answered once";

  // A label the dialog did not offer is no answer; a context that ends stops the wait.
  auto offered = std::async(std::launch::async, [&] { return desktop.Message(base::Context::Background(), d); });
  ASSERT_TRUE(WaitUntil([&] { return Text(*stream).find("\"id\":2") != std::string::npos; }));
  EXPECT_EQ(Call("AnswerDialog", R"([2, "Delete everything"])")->status, 200);
  EXPECT_FALSE(offered.get());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return desktop.Message(c, d); });
  ASSERT_TRUE(WaitUntil([&] { return Text(*stream).find("\"id\":3") != std::string::npos; }));
  cancel();
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));

  stream->stop = true;
  hub_.Publish("wake", nullptr);
  stream->thread.join();
}

// The front end's typed client lists the operations it may call; the program must bind exactly
// those, or a screen calls into a 404 that no test of its own can see.
TEST(Operations, theProgramBindsExactlyWhatTheFrontEndsClientCalls) {
  std::ifstream in(QUORVEL_FRONTEND_OPERATIONS);
  ASSERT_TRUE(in) << QUORVEL_FRONTEND_OPERATIONS;
  // With exceptions turned off, bad JSON gives a discarded value, which is no array, so the next
  // line reports it.
  auto listed = base::Json::parse(in, nullptr, false);
  ASSERT_TRUE(listed.is_array());
  std::vector<std::string> want = listed.get<std::vector<std::string>>();
  // Sorted so that the order in the front end's file does not matter; the comparison below expects
  // Names() in sorted order too.
  std::sort(want.begin(), want.end());

  testing::FakeDesktop desktop;
  App app(desktop);
  EventHub hub;
  DialogBroker dialogs(hub);
  Registry registry;
  BindOperations(registry, app, &dialogs);
  // Equality fails in both directions: for an operation the client lists but nobody binds, and for
  // one bound here that the client does not list.
  EXPECT_EQ(registry.Names(), want);
}

}  // namespace
}  // namespace shell
