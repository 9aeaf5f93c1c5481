// The bridge between the program and its front end: a registry of operations called by name with a
// JSON array of arguments, an event hub, dialogs shown by the front end, and the loopback HTTP
// server that carries all three and serves the embedded front-end files.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "shell/desktop.h"
#include "shell/shell.h"

namespace httplib {
class Server;
}

namespace shell {

// Bodies of calls larger than this are refused.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// The server's workers. Each open event stream and each request being answered holds one; a
// connection between requests, or whose request head has not arrived whole, holds none. A browser
// tab takes one stream and up to six connections, and the window and a tab may be open at once.
inline constexpr int kWorkers = 24;
// A request's head (its request line and headers) must have arrived whole this long after the
// connection opened, or after the first byte of a further request on a kept-alive connection;
// the connection is closed otherwise. It is a total, not a time between reads: a client trickling
// a byte a second is cut off as surely as a silent one. A browser sends a head in one piece.
inline constexpr std::chrono::seconds kHeadTimeout{10};
// Connections whose request head has not yet arrived whole (new ones and idle kept-alive ones).
// They wait without a worker; beyond this many, the one waiting longest is closed.
inline constexpr int kHeadConnections = 128;
// Calls of operations that may wait on a drive or a card (Registry::WaitsOnDevices) that run at
// once. A card or drive that stops answering holds each of them until its time-out; with this
// bound they can never take the workers every other call and the event streams need.
inline constexpr int kDeviceCalls = 8;

// How a call failed, which decides its HTTP status.
enum class CallFailure {
  kOperation,  // the operation returned an error: 400 {"error": message}
  kArguments,  // the arguments were not the operation's: 400 {"error": message}
  kUnknown,    // no operation of that name: 404
};

struct CallError {
  CallFailure kind = CallFailure::kOperation;
  std::string message;
};

// The operations by name. Each takes the JSON array of its arguments and returns its JSON result.
class Registry {
 public:
  using Handler = std::function<std::expected<base::Json, CallError>(const base::Json& args)>;

  // REQUIRES: no operation of that name yet.
  void Add(const std::string& name, Handler handler);
  bool Has(const std::string& name) const;
  std::vector<std::string> Names() const;

  // Marks the operations that may wait on a drive or a card. At most kDeviceCalls calls of them run
  // at once; a further one fails at once with "drive not responding: too many calls are waiting for
  // drives or cards; try again in a moment". Names not registered are ignored. REQUIRES: called
  // before the server starts.
  void WaitsOnDevices(std::initializer_list<std::string_view> names);

  // Runs the operation; any thread, several at once. An operation that throws fails with its text.
  std::expected<base::Json, CallError> Call(const std::string& name, const base::Json& args) const;

 private:
  // Filled before the server starts and only read afterwards.
  std::map<std::string, Handler> ops_;
  std::set<std::string, std::less<>> device_ops_;
  // Calls of device_ops_ running now; taken and given back without a lock.
  mutable std::atomic<int> device_calls_{0};
};

// One subscriber's queue of encoded events.
class EventStream {
 public:
  // Waits up to `wait` for the next event text; nullopt on time-out or when closed (see Closed()).
  std::optional<std::string> Next(std::chrono::milliseconds wait);
  bool Closed() const;

 private:
  friend class EventHub;
  // mu_ guards queue_ and closed_; taken while the hub's mutex is held (hub first), never the reverse.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

// Fans events out to every open stream, in one order for all of them.
class EventHub {
 public:
  // Encodes the payload once (compact, byte-exact JSON) and queues "event: <name>\ndata: <json>\n\n"
  // on every stream. Any thread; never blocks on a reader.
  void Publish(const std::string& name, const base::Json& payload);
  std::shared_ptr<EventStream> Subscribe();
  void Unsubscribe(const std::shared_ptr<EventStream>& s);
  int Subscribers() const;
  // Closes every stream, so their readers end; later subscribers are closed at once.
  void CloseAll();

 private:
  // mu_ guards streams_ and closed_. Lock order: this, then a stream's mutex.
  mutable std::mutex mu_;
  std::set<std::shared_ptr<EventStream>> streams_;
  bool closed_ = false;
};

// Dialogs shown by the front end in a browser: "dialog:open" goes out with the dialog's id, kind and
// fields, and the answer comes back through Answer (the bound operation AnswerDialog).
class DialogBroker {
 public:
  explicit DialogBroker(EventHub& hub) : hub_(hub) {}

  // Fails at once when no front end listens to the events; otherwise waits for the answer or for
  // ctx to end. `fields` holds the dialog's own fields (title, message, buttons, ...).
  base::Result<std::string> Ask(const base::Context& ctx, const std::string& kind, base::Json fields);
  // Delivers the answer of an open dialog and sends "dialog:closed" with its id; an id that is not
  // waiting fails with "no dialog <id> is waiting for an answer".
  base::Status AnswerDialog(int64_t id, const std::string& answer);
  // Ends every wait with an error (shut-down).
  void CloseAll();

 private:
  struct Waiting {
    std::optional<std::string> answer;
  };
  EventHub& hub_;
  // mu_ guards next_, waiting_ and closed_; nothing else is taken while it is held.
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_ = 1;
  std::map<int64_t, std::shared_ptr<Waiting>> waiting_;
  bool closed_ = false;
};

// Serve mode's desktop: events through the hub, dialogs through the front end.
class BrowserDesktop : public Desktop {
 public:
  BrowserDesktop(EventHub& hub, DialogBroker& dialogs) : hub_(hub), dialogs_(dialogs) {}
  void Emit(const std::string& name, const base::Json& payload) override { hub_.Publish(name, payload); }
  base::Result<std::string> Message(const base::Context& ctx, const MessageDialog& dialog) override;
  base::Result<std::string> ChooseFolder(const base::Context& ctx, const std::string& start_folder,
                                         const std::string& title, bool can_create) override;
  base::Result<std::string> SaveFile(const base::Context& ctx, const std::string& file_name,
                                     const std::string& title) override;

 private:
  EventHub& hub_;
  DialogBroker& dialogs_;
};

// The loopback HTTP server:
//   POST /api/call/<Operation>  body: JSON array of arguments; 200 with the JSON result, 400
//                               {"error": message} for a failed operation or bad arguments, 404 for
//                               an unknown operation, 413 for a body over kMaxBodyBytes
//   GET  /api/events            server-sent events, "event: <name>" and "data: <json>" per event
//   GET  /api/thumbnail/<id>    the JPEG thumbnail of the library's file <id>; 404 while it has none
//   GET  /, /<asset>            the front end's files, without the token
// Every /api/ request needs "Authorization: Bearer <token>" (else 401). A request whose Host is not
// the server's own address, or that carries an Origin other than its own, is refused with 403.
class Bridge {
 public:
  Bridge(const Registry& registry, EventHub& hub, std::string token, std::span<const Asset> assets);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge();

  // Binds to host (a loopback address: "127.0.0.1", "::1" or "localhost") and port (0 for a free
  // one) and serves on a thread of its own. Fails for another address or when binding fails.
  base::Status Start(const std::string& host, int port);
  // Ends every event stream and stops the server; waits for its thread. Idempotent.
  void Stop();
  int Port() const { return port_; }
  // "http://<host>:<port>", the server's own origin.
  std::string Origin() const;

  // The log lines the bridge writes (front end connected, ...); standard error when unset.
  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  // Where /api/thumbnail/<id> takes a file's thumbnail from: its JPEG bytes, nullopt for none. Any
  // thread, several at once. REQUIRES: called before Start.
  using Thumbnails = std::function<base::Result<std::optional<std::string>>(int64_t file_id)>;
  void SetThumbnails(Thumbnails thumbnails) { thumbnails_ = std::move(thumbnails); }

 private:
  // The screening of every request, then the paths above, on a server not yet listening.
  void Route(httplib::Server& svr);

  const Registry& registry_;
  EventHub& hub_;
  const std::string token_;
  std::map<std::string, Asset, std::less<>> assets_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  std::string url_host_;  // host_ as it appears in a URL ("[::1]" for IPv6)
  int port_ = 0;
  std::function<void(const std::string&)> log_;
  Thumbnails thumbnails_;
};

// "localhost", "::1" or an address of 127.0.0.0/8.
bool IsLoopback(const std::string& host);

// A session token: 32 random bytes as 64 hexadecimal digits, or $QUORVEL_TOKEN when it is set.
base::Result<std::string> MakeToken();

}  // namespace shell
