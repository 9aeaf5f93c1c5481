#include "shell/bridge.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/path.h"
#include "base/text.h"

namespace shell {

namespace {

// A stream whose reader went away is noticed only when a write to it fails: pings keep that short.
constexpr auto kPingEvery = std::chrono::seconds(5);

// Builds the {"error": ...} body that the API replies share. The fixed text stands in when the
// message itself cannot be encoded, so the client still gets parseable JSON.
std::string ErrorBody(const std::string& message) {
  base::Json j = base::Json::object();
  j["error"] = message;
  auto text = base::EncodeJSON(j);
  return text ? *text : std::string("{\"error\":\"internal error\"}");
}

// Differences are gathered over the whole length instead of stopping at the first one, so the time
// taken does not tell how many leading characters of a guess match. A different length does return
// early.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Matches the ending exactly, case included. An asset type without a line here goes out as
// application/octet-stream.
std::string_view MimeType(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// --- connections ---
//
// httplib gives each accepted connection a worker of its pool for as long as it is open, waiting
// between requests and reading each head with a time-out per read only: a client that never
// finishes a head, or trickles it, holds a worker for ever, and a few such clients hold them all.
// Here the server hands each accepted socket over at once. One thread (the gatherer) waits on
// every connection whose next request head has not arrived whole, with a deadline for the whole
// head; only a connection whose head is complete goes to a worker, for that one request, and comes
// back to the gatherer after it when it is kept alive.

using Clock = std::chrono::steady_clock;

// No browser's request head comes near this; httplib bounds the length of each line, not how many
// there are.
constexpr size_t kMaxHeadBytes = 64 * 1024;

// An accepted socket, shut down and closed when dropped, as httplib closes its own.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { Close(); }
  int fd() const { return fd_; }

 private:
  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// A connection between requests: what has arrived of its next request, and when that request's
// head must be whole.
struct Connection {
  Socket socket;
  std::string received;
  Clock::time_point deadline;
  bool idle = false;  // kept alive after a request, nothing of the next one yet
};

// httplib reads a head up to its first line that is only "\r\n", and reads lines up to "\n".
bool HeadComplete(const std::string& received) { return received.find("\n\r\n") != std::string::npos; }

// httplib's view of a connection whose head has arrived: the bytes received so far, then the
// socket itself, each read and write within the server's time-outs.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : c_(c), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override { return at_ < c_.received.size() || Wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return Wait(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (at_ < c_.received.size()) {
      const size_t n = std::min(size, c_.received.size() - at_);
      std::memcpy(ptr, c_.received.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!Wait(POLLIN, read_timeout_)) return -1;
    ssize_t n;
    do n = ::recv(c_.socket.fd(), ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!Wait(POLLOUT, write_timeout_)) return -1;
    ssize_t n;
    do n = ::send(c_.socket.fd(), ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return c_.socket.fd(); }

  // Keeps only what httplib has not read: the start of the next request.
  void DropRead() {
    c_.received.erase(0, at_);
    at_ = 0;
  }

 private:
  bool Wait(short events, std::chrono::microseconds timeout) const {
    pollfd p{c_.socket.fd(), events, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    int n;
    do n = ::poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    // A reader sees the end of the connection through its read; a writer would only fail.
    return events == POLLIN || (p.revents & (POLLERR | POLLHUP)) == 0;
  }

  void Address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(c_.socket.fd(), a, &len) : ::getsockname(c_.socket.fd(), a, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  Connection& c_;
  size_t at_ = 0;  // bytes of c_.received httplib has read
  const std::chrono::microseconds read_timeout_;
  const std::chrono::microseconds write_timeout_;
};

// The server's task queue: the gatherer and kWorkers workers. httplib creates it when the server
// starts listening and shuts it down (joining every thread) when it stops.
class Connections final : public httplib::TaskQueue {
 public:
  // serve answers one request of a connection whose head has arrived; false when the connection
  // is to be closed.
  Connections(std::function<bool(Connection&)> serve, std::chrono::seconds keep_alive)
      : serve_(std::move(serve)), keep_alive_(keep_alive), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    gatherer_ = std::thread([this] { Gather(); });
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~Connections() override {
    shutdown();
    if (wake_ >= 0) ::close(wake_);
  }

  // httplib's one task is handing over an accepted socket (to Admit, through the server): it is
  // run at once, on the accepting thread.
  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_cv_.notify_all();
    Wake();
    if (gatherer_.joinable()) gatherer_.join();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(mu_);
    arrived_.clear();
    ready_.clear();
  }

  // Takes an accepted socket; its head is due within kHeadTimeout.
  void Admit(int fd) {
    Connection c{Socket(fd), {}, Clock::now() + kHeadTimeout, false};
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      arrived_.push_back(std::move(c));
    }
    Wake();
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void Hand(Connection c) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(c));
    }
    ready_cv_.notify_one();
  }

  void Gather() {
    std::deque<Connection> waiting;  // oldest first
    std::vector<pollfd> fds;
    std::string chunk(16 * 1024, '\0');
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        for (auto& c : arrived_) waiting.push_back(std::move(c));
        arrived_.clear();
      }
      const auto now = Clock::now();
      std::deque<Connection> still;
      for (auto& c : waiting) {
        // A complete head goes to a worker, even from a client that has closed its side since.
        if (HeadComplete(c.received)) {
          Hand(std::move(c));
        } else if (now < c.deadline && c.received.size() <= kMaxHeadBytes) {
          still.push_back(std::move(c));
        }
      }
      while (still.size() > static_cast<size_t>(kHeadConnections)) still.pop_front();
      waiting = std::move(still);

      fds.assign(1, pollfd{wake_, POLLIN, 0});
      auto next = now + std::chrono::seconds(1);
      for (const auto& c : waiting) {
        fds.push_back(pollfd{c.socket.fd(), POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0))) <= 0) continue;
      if (fds[0].revents != 0) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Connection& c = waiting[i - 1];
        const ssize_t n = ::recv(c.socket.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) {
          if (c.idle) {
            c.idle = false;
            c.deadline = Clock::now() + kHeadTimeout;
          }
          c.received.append(chunk.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.deadline = Clock::time_point::min();  // closed or broken: dropped next round
        }
      }
    }
  }

  void Work() {
    for (;;) {
      Connection c;
      {
        std::unique_lock lock(mu_);
        ready_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        c = std::move(ready_.front());
        ready_.pop_front();
      }
      if (!serve_(c)) continue;
      c.idle = c.received.empty();
      c.deadline = Clock::now() + (c.idle ? std::chrono::duration_cast<Clock::duration>(keep_alive_)
                                          : std::chrono::duration_cast<Clock::duration>(kHeadTimeout));
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        arrived_.push_back(std::move(c));
      }
      Wake();
    }
  }

  const std::function<bool(Connection&)> serve_;
  const std::chrono::seconds keep_alive_;  // how long a kept-alive connection may wait for its next request
  const int wake_;                         // eventfd: arrived_ or stopping_ changed, for the gatherer
  // mu_ guards arrived_, ready_ and stopping_; nothing else is taken while it is held, and no
  // socket is read or written under it.
  std::mutex mu_;
  std::condition_variable ready_cv_;  // ready_ or stopping_ changed, for the workers
  std::deque<Connection> arrived_;    // for the gatherer: accepted, or back from a worker
  std::deque<Connection> ready_;      // heads complete, for the workers
  bool stopping_ = false;
  std::thread gatherer_;
  std::vector<std::thread> workers_;
};

// httplib's server with its connections handled as above. Overriding process_and_close_socket
// (httplib's per-connection entry point) is what hands each accepted socket over; requests are
// then answered through httplib's own process_request.
class Server final : public httplib::Server {
 public:
  Server() {
    new_task_queue = [this] {
      auto* q =
          new Connections([this](Connection& c) { return Serve(c); }, std::chrono::seconds(keep_alive_timeout_sec_));
      connections_ = q;
      return q;
    };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    connections_->Admit(sock);
    return true;
  }

  bool Serve(Connection& c) {
    using std::chrono::microseconds, std::chrono::seconds;
    ConnectionStream stream(c, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                            seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool closed = false;
    const bool ok = process_request(stream, false, closed, nullptr);
    stream.DropRead();
    return ok && !closed && svr_sock_ != INVALID_SOCKET;
  }

  // Set by new_task_queue on the listening thread, which is the one that calls
  // process_and_close_socket; the queue lives until listening ends.
  Connections* connections_ = nullptr;
};

}  // namespace

// Decides from the text alone and resolves no names, so a host name other than "localhost" is
// refused even if it points to this machine.
bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  int parts[4];
  char tail = 0;
  if (std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
  for (int p : parts) {
    if (p < 0 || p > 255) return false;
  }
  return parts[0] == 127;
}

// --- Registry ---

void Registry::Add(const std::string& name, Handler handler) { ops_[name] = std::move(handler); }

bool Registry::Has(const std::string& name) const { return ops_.contains(name); }

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, h] : ops_) out.push_back(name);
  return out;
}

// Names not yet registered are skipped silently, so this has to run after the Add calls for the
// operations it lists.
void Registry::WaitsOnDevices(std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (ops_.contains(std::string(name))) device_ops_.emplace(name);
  }
}

std::expected<base::Json, CallError> Registry::Call(const std::string& name, const base::Json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end())
    return std::unexpected(CallError{CallFailure::kUnknown, "unknown operation " + base::Quote(name)});
  struct Slot {
    std::atomic<int>* taken = nullptr;
    ~Slot() {
      if (taken) taken->fetch_sub(1, std::memory_order_relaxed);
    }
  } slot;
  if (device_ops_.contains(name)) {
    // A call beyond the bound is answered at once rather than queued: a queued call would hold its
    // worker as surely as a running one.
    if (device_calls_.fetch_add(1, std::memory_order_relaxed) >= kDeviceCalls) {
      device_calls_.fetch_sub(1, std::memory_order_relaxed);
      return std::unexpected(
          CallError{CallFailure::kOperation,
                    "drive not responding: too many calls are waiting for drives or cards; try again in a moment"});
    }
    slot.taken = &device_calls_;
  }
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return std::unexpected(CallError{CallFailure::kOperation, name + " failed: " + e.what()});
  }
}

// --- events ---

std::optional<std::string> EventStream::Next(std::chrono::milliseconds wait) {
  // Gives nullopt both when the wait runs out and when the stream is closed with nothing queued;
  // the caller tells them apart with Closed(). Events queued before the closing are still handed
  // out first.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  std::string s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

bool EventStream::Closed() const {
  std::lock_guard lock(mu_);
  // A closed stream with events left does not count as closed yet, otherwise its reader would stop
  // before the last ones are sent.
  return closed_ && queue_.empty();
}

// Encodes once and queues the same text for every stream; the blank line at the end terminates an
// event in the event-stream format. Locks are taken hub first, then stream, as in CloseAll, and
// that order must be kept to avoid a deadlock.
void EventHub::Publish(const std::string& name, const base::Json& payload) {
  auto data = base::EncodeJSON(payload);
  const std::string text = "event: " + name + "\ndata: " + (data ? *data : std::string("null")) + "\n\n";
  std::lock_guard lock(mu_);
  for (const auto& s : streams_) {
    std::lock_guard slock(s->mu_);
    s->queue_.push_back(text);
    s->cv_.notify_all();
  }
}

std::shared_ptr<EventStream> EventHub::Subscribe() {
  auto s = std::make_shared<EventStream>();
  std::lock_guard lock(mu_);
  // After CloseAll a newcomer gets a stream that is closed from the start and not kept in
  // streams_, so its reader ends instead of waiting for events that can no longer come.
  if (closed_) {
    s->closed_ = true;
    return s;
  }
  streams_.insert(s);
  return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<EventStream>& s) {
  std::lock_guard lock(mu_);
  streams_.erase(s);
}

int EventHub::Subscribers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

// Closing is final: closed_ is not reset, so later subscribers are turned away too. Unsubscribe
// may still come for a stream already cleared here and then erases nothing.
void EventHub::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& s : streams_) {
    std::lock_guard slock(s->mu_);
    s->closed_ = true;
    s->cv_.notify_all();
  }
  streams_.clear();
}

// --- dialogs ---

base::Result<std::string> DialogBroker::Ask(const base::Context& ctx, const std::string& kind, base::Json fields) {
  // Without a subscriber nobody could see the dialog, and the wait below would have nobody to
  // answer it.
  if (hub_.Subscribers() == 0) return base::Fail("cannot show the dialog: no window is connected");
  auto waiting = std::make_shared<Waiting>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("cannot show the dialog: Quorvel is quitting");
    id = next_++;
    // Registered before the event is published, since an answer may arrive as soon as a window
    // sees the id.
    waiting_[id] = waiting;
  }
  base::Json payload = base::Json::object();
  payload["id"] = id;
  payload["kind"] = kind;
  // Copied after id and kind, so a field with either of those names would replace it; callers must
  // not use them.
  for (auto& [k, v] : fields.items()) payload[k] = v;
  hub_.Publish("dialog:open", payload);

  // The callback takes mu_ so that its notification cannot fall between the waiter's check of
  // ctx.Done() and its going to sleep. It is registered before this thread locks mu_ for the wait.
  auto sub = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiting->answer.has_value() || closed_ || ctx.Done(); });
  // The entry is removed on every outcome, so a late Answer finds no such id. An answer that has
  // arrived wins over a cancellation or closing at the same moment.
  waiting_.erase(id);
  if (waiting->answer) return *waiting->answer;
  // Released before publishing, so that mu_ is not held while the hub takes its own locks. This
  // event is sent only for unanswered dialogs; for answered ones Answer sends it.
  lock.unlock();
  base::Json closed = base::Json::object();
  closed["id"] = id;
  hub_.Publish("dialog:closed", closed);
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  return base::Fail("cannot show the dialog: Quorvel is quitting");
}

base::Status DialogBroker::AnswerDialog(int64_t id, const std::string& answer) {
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end() || it->second->answer) {
      return base::Fail(fmt::format("no dialog {} is waiting for an answer", id));
    }
    it->second->answer = answer;
    cv_.notify_all();
  }
  base::Json closed = base::Json::object();
  closed["id"] = id;
  hub_.Publish("dialog:closed", closed);
  return base::Ok();
}

void DialogBroker::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Blocks until the dialog is answered and returns the label of the chosen button.
base::Result<std::string> BrowserDesktop::Message(const base::Context& ctx, const MessageDialog& d) {
  base::Json f = base::Json::object();
  f["title"] = d.Title;
  f["message"] = d.Message;
  f["buttons"] = d.Buttons;
  f["defaultButton"] = d.DefaultButton;
  f["cancelButton"] = d.CancelButton;
  auto answer = dialogs_.Ask(ctx, d.Kind, std::move(f));
  if (!answer) return answer;
  // Only a label the dialog offered counts as an answer.
  const std::vector<std::string> offered = d.Buttons.empty() ? std::vector<std::string>{"OK"} : d.Buttons;
  // The match is exact. With no buttons given, "OK" is the one accepted answer, although the event
  // carries the empty list.
  if (std::find(offered.begin(), offered.end(), *answer) == offered.end()) {
    return base::Fail("the dialog was answered with " + base::Quote(*answer) + ", which is none of its buttons");
  }
  return answer;
}

namespace {
// Shared check for the path dialogs: errors and "" pass through unchanged, a relative path becomes
// an error, and an absolute one is normalised by CleanPath.
base::Result<std::string> AbsoluteOrEmpty(base::Result<std::string> answer) {
  if (!answer || answer->empty()) return answer;
  if (!answer->starts_with("/")) return base::Fail("the dialog was answered with a path that is not absolute");
  return base::CleanPath(*answer);
}
}  // namespace

base::Result<std::string> BrowserDesktop::ChooseFolder(const base::Context& ctx, const std::string& start_folder,
                                                       const std::string& title, bool can_create) {
  base::Json f = base::Json::object();
  f["title"] = title;
  f["startFolder"] = start_folder;
  f["canCreateFolders"] = can_create;
  return AbsoluteOrEmpty(dialogs_.Ask(ctx, "folder", std::move(f)));
}

base::Result<std::string> BrowserDesktop::SaveFile(const base::Context& ctx, const std::string& file_name,
                                                   const std::string& title) {
  base::Json f = base::Json::object();
  f["title"] = title;
  const char* home = std::getenv("HOME");
  f["startFolder"] = home && *home ? std::string(home) : std::string("/");
  f["fileName"] = file_name;
  return AbsoluteOrEmpty(dialogs_.Ask(ctx, "save", std::move(f)));
}

// --- the server ---

base::Result<std::string> MakeToken() {
  // A non-empty environment value is used as it is; set but empty counts as unset, and a random
  // token is made instead.
  if (const char* t = std::getenv("QUORVEL_TOKEN"); t && *t) return std::string(t);
  auto bytes = base::RandomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return base::Hex(*bytes);
}

namespace {

// Only pages of this server may talk to it: a foreign Host is a rebound name, a foreign Origin
// another site in the same browser. True when the request is refused (res then holds the answer).
bool RefuseForeign(const httplib::Request& req, httplib::Response& res, const std::string& own_host,
                   const std::string& origin, std::string_view token) {
  if (req.get_header_value("Host") != own_host) {
    res.status = 403;
    res.set_content(ErrorBody("forbidden host"), "application/json");
    return true;
  }
  if (req.has_header("Origin") && req.get_header_value("Origin") != origin) {
    res.status = 403;
    res.set_content(ErrorBody("forbidden origin"), "application/json");
    return true;
  }
  // The front end's files are only read. Another method is refused before its body is read:
  // httplib would read that body at the client's pace, holding a worker, with no token asked.
  if (!req.path.starts_with("/api/") && req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_header("Connection", "close");
    res.set_content(ErrorBody("the front end's files are only read"), "application/json");
    return true;
  }
  if (req.path.starts_with("/api/")) {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || !SameSecret(std::string_view(auth).substr(7), token)) {
      res.status = 401;
      res.set_content(ErrorBody("missing or wrong token"), "application/json");
      return true;
    }
  }
  return false;
}

// The body is read here, not by the server: its payload limit holds only for bodies that
// announce their length, and a chunked body (or one that runs to the end of the connection)
// would otherwise be gathered whole, however large. Nullopt when it cannot be had (res then holds
// the answer).
std::optional<std::string> ReadCallBody(const httplib::ContentReader& content, httplib::Response& res) {
  std::string body;
  bool too_large = false;
  const bool read = content([&](const char* data, size_t n) {
    if (n > kMaxBodyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (too_large || res.status == 413 || !read) {
    // What is left of the body is never read, so the connection cannot carry another request.
    res.set_header("Connection", "close");
    res.status = too_large || res.status == 413 ? 413 : 400;
    res.set_content(ErrorBody(res.status == 413 ? "the request is larger than 1 MiB" : "cannot read the request"),
                    "application/json");
    return std::nullopt;
  }
  return body;
}

// Calls the operation with the body's JSON array of arguments and answers with its result.
void AnswerCall(const Registry& registry, const std::string& name, const std::string& body, httplib::Response& res) {
  base::Json args = base::Json::array();
  if (!base::TrimSpace(body).empty()) {
    auto parsed = base::ParseJSON(body);
    if (!parsed) {
      res.status = 400;
      res.set_content(ErrorBody("invalid JSON: " + parsed.error().message()), "application/json");
      return;
    }
    args = std::move(*parsed);
  }
  if (!args.is_array()) {
    res.status = 400;
    res.set_content(ErrorBody("the arguments must be a JSON array"), "application/json");
    return;
  }
  auto result = registry.Call(name, args);
  if (!result) {
    res.status = result.error().kind == CallFailure::kUnknown ? 404 : 400;
    res.set_content(ErrorBody(result.error().message), "application/json");
    return;
  }
  auto text = base::EncodeJSON(*result);
  if (!text) {
    res.status = 500;
    res.set_content(ErrorBody("cannot encode the result: " + text.error().message()), "application/json");
    return;
  }
  res.status = 200;
  res.set_content(*text, "application/json");
}

// A new subscriber's stream of events, with a ping whenever none comes for a while; it ends when
// the hub closes the stream.
void StreamEvents(EventHub& hub, const std::function<void(const std::string&)>& log, httplib::Response& res) {
  auto stream = hub.Subscribe();
  if (log && !stream->Closed()) log(fmt::format("front end connected ({} listening)", hub.Subscribers()));
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, first = true](size_t, httplib::DataSink& sink) mutable {
        if (first) {
          // Sends the headers at once, so the client knows the stream is open.
          first = false;
          static constexpr std::string_view kHello = ": connected\n\n";
          return sink.write(kHello.data(), kHello.size());
        }
        auto text = stream->Next(std::chrono::duration_cast<std::chrono::milliseconds>(kPingEvery));
        if (text) return sink.write(text->data(), text->size());
        if (stream->Closed()) {
          sink.done();
          return true;
        }
        static constexpr std::string_view kPing = ": ping\n\n";
        return sink.write(kPing.data(), kPing.size());
      },
      [&hub, stream](bool) { hub.Unsubscribe(stream); });
}

void SendThumbnail(const Bridge::Thumbnails& thumbnails, const httplib::Request& req, httplib::Response& res) {
  auto found = thumbnails ? thumbnails(std::stoll(req.matches[1])) : base::Result<std::optional<std::string>>{};
  if (!found) {
    res.status = 500;
    res.set_content(ErrorBody(found.error().message()), "application/json");
    return;
  }
  if (!*found) {
    res.status = 404;
    res.set_content(ErrorBody("no thumbnail"), "application/json");
    return;
  }
  res.set_header("Cache-Control", "private, max-age=3600");
  // httplib takes the bytes by reference and copies them.
  res.set_content(**found, "image/jpeg");
}

void SendAsset(const std::map<std::string, Asset, std::less<>>& assets, const httplib::Request& req,
               httplib::Response& res) {
  const std::string path = req.path == "/" ? "/index.html" : req.path;
  auto it = assets.find(path);
  if (it == assets.end()) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  res.set_header("Cache-Control", path == "/index.html" ? "no-store" : "max-age=31536000, immutable");
  res.set_content(std::string(it->second.content), std::string(MimeType(path)));
}

// Binds svr to host and port (0: a free one); the port bound to.
base::Result<int> BindServer(httplib::Server& svr, const std::string& host, int port) {
  if (port == 0) {
    const int bound = svr.bind_to_any_port(host);
    if (bound < 0) return base::Fail("cannot listen on " + host);
    return bound;
  }
  if (!svr.bind_to_port(host, port)) return base::Fail(fmt::format("cannot listen on {}:{}", host, port));
  return port;
}

}  // namespace

Bridge::Bridge(const Registry& registry, EventHub& hub, std::string token, std::span<const Asset> assets)
    : registry_(registry), hub_(hub), token_(std::move(token)) {
  // Keyed by the request path, which must therefore start with "/". Of two assets with the same
  // path the later one stays.
  for (const auto& a : assets) assets_[std::string(a.path)] = a;
}

Bridge::~Bridge() { Stop(); }

std::string Bridge::Origin() const { return fmt::format("http://{}:{}", url_host_, port_); }

void Bridge::Route(httplib::Server& svr) {
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return RefuseForeign(req, res, fmt::format("{}:{}", url_host_, port_), Origin(), token_)
               ? httplib::Server::HandlerResponse::Handled
               : httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Post(R"(/api/call/([A-Za-z][A-Za-z0-9]*))",
           [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
             if (auto body = ReadCallBody(content, res)) AnswerCall(registry_, req.matches[1], *body, res);
           });
  svr.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { StreamEvents(hub_, log_, res); });
  // Behind the token like every /api/ path: an <img> cannot send it, so the front end fetches the
  // bytes itself.
  svr.Get(R"(/api/thumbnail/([0-9]{1,18}))",
          [this](const httplib::Request& req, httplib::Response& res) { SendThumbnail(thumbnails_, req, res); });
  // Last: it matches every path.
  svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { SendAsset(assets_, req, res); });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(ErrorBody("internal error"), "application/json");
  });
}

base::Status Bridge::Start(const std::string& host, int port) {
  if (!IsLoopback(host)) return base::Fail(base::Quote(host) + " is not a loopback address");
  if (port < 0 || port > 65535) return base::Fail(fmt::format("{} is not a port", port));
  host_ = host;
  url_host_ = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  server_ = std::make_unique<Server>();
  auto& svr = *server_;
  svr.set_payload_max_length(kMaxBodyBytes);
  svr.set_keep_alive_timeout(2);
  Route(svr);

  auto bound = BindServer(svr, host, port);
  if (!bound) return std::unexpected(bound.error());
  port_ = *bound;
  thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  // stop() only reaches a server that runs: wait for it, so a Stop right after Start cannot hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!svr.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return base::Ok();
}

// Does nothing without a server, so the destructor may follow an explicit Stop. It closes the hub
// for good, but not the dialogs: a worker blocked in DialogBroker::Ask needs
// DialogBroker::CloseAll, an answer or a cancelled context to finish.
void Bridge::Stop() {
  if (!server_) return;
  // Streams block in their wait for the next event; closing them lets the workers end.
  hub_.CloseAll();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace shell
