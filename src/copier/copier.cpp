// Reading a source once and writing it to every destination (finish.cpp syncs and renames each copy).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "base/channel.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/path.h"
#include "copier/copier.h"
#include "copier/internal.h"
#include "copier/watch.h"
#include "copier/written.h"
#include "fsprobe/fsprobe.h"
#include "platform/platform.h"

namespace copier {

const base::Error ErrDriveNotResponding =
    base::Error::Sentinel("drive not responding \xe2\x80\x94 eject it and plug it in again");
const base::Error ErrDriveGone =
    base::Error::Sentinel("location offline: the drive is no longer mounted in its folder");
const base::Error ErrCardNotResponding =
    base::Error::Sentinel("card not responding \xe2\x80\x94 eject it and insert it again");

namespace detail {
std::atomic<ssize_t (*)(int fd, void* buf, size_t n)> sysRead{::read};
std::atomic<ssize_t (*)(int fd, const void* buf, size_t n)> sysWrite{::write};
std::atomic<int (*)(int fd)> sysSyncFile{::fsync};
std::atomic<int (*)(int from_folder, const char* from, int to_folder, const char* to)> sysRenameAt{::renameat};
std::atomic<int (*)(int folder_fd)> sysSyncFolder{::fsync};
}  // namespace detail

namespace {

using detail::chunk;
using detail::Clock;
using detail::kChunks;
using detail::since;

// The first read of every file fills 1 MiB of its chunk and the second 2 MiB; from the third on a
// read fills the whole buffer. No drive is written before a chunk has been read, and a drive writes
// more slowly than a card is read from memory: on a card of many files of a few MiB, a first read
// of 4 MiB left every drive idle for that long at the start of each file, and the drives never
// caught up by the file's end, where the next file waits for them.
constexpr size_t kFirstReadBytes = 1024 * 1024;
size_t readBytes(uint64_t chunks_read) {
  return std::min(kBufferBytes, kFirstReadBytes << std::min<uint64_t>(chunks_read, 2));
}

}  // namespace

namespace detail {

// The hashes of one copy, made beside the reader on a caller of their own, so that the card's next
// read never waits on them: another consumer of every chunk, like a writer that writes nothing.
// Shared by the reader and that caller; it touches no drive, so it is never given up.
struct hasher {
  base::Channel<std::shared_ptr<chunk>> ch{kChunks};
  std::shared_ptr<ring> sync;
  base::Xxh128 digest;                                 // the reader reads them once `done` is set
  base::Xxh64 digest64;                                // for the manifests other tools read
  std::function<void(const std::byte*, size_t)> also;  // further hashes of the caller's; may be empty
  uint64_t released = 0;                               // seq of the last chunk hashed; guarded by sync->mu
  bool done = false;  // every chunk sent is hashed and the channel is closed; guarded by sync->mu
};

}  // namespace detail

namespace {

using detail::writer;

// Writes all n bytes, going on after short writes and EINTR.
base::Status writeAll(int fd, const std::byte* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t r = detail::sysWrite.load()(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError("write", path, errno));
    }
    if (r == 0) return base::Fail(base::Error("write " + path + ": short write"));
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// Why nothing of the destination may be made where its path leads now, looked at before anything
// is made: its drive already hangs, or the folder is no longer on the drive its location was found
// on, or the location's folder is gone.
std::optional<base::Error> refusedBeforeMaking(const writer& w, const std::string& folder_path) {
  if (fsprobe::IsStuck(w.dest.Path)) {
    // A call to this drive already hangs: another would only hang too.
    return ErrDriveNotResponding;
  }
  if (w.dest.Device != 0 && [&] {
        auto dev = platform::DriveDeviceOf(folder_path);
        if (!dev) return dev.error().Is(platform::ErrNotMounted) || dev.error().Is(platform::ErrNoEntry);
        return *dev != w.dest.Device;
      }()) {
    // Checked before any folder is made, and again on the folder made, for a drive that goes in
    // between. A drive's entry in the volumes folder that is gone, or is a plain folder left
    // behind, is a drive gone too.
    return ErrDriveGone;
  }
  if (!w.dest.Root.empty() && [&] {
        struct stat st {};
        return ::stat(w.dest.Root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
               (w.dest.Device != 0 && st.st_dev != w.dest.Device);
      }()) {
    return ErrDriveGone;
  }
  return std::nullopt;
}

// The writer's first step, watched: makes the destination's folders on its drive and its ".part"
// file, or sets the writer's error.
void makeDestination(writer& w) {
  const std::string folder_path = base::DirPath(w.dest.Path);
  w.watch->begin();
  if (auto why = refusedBeforeMaking(w, folder_path)) {
    w.err = std::move(why);
  } else if (auto folder = platform::MakeFoldersOnDrive(folder_path, {}, w.dest.Device); !folder) {
    // The drive can go between the checks above and this walk, which then starts from the mount
    // folder it left behind: its entry in the volumes folder, no longer mounted, or elsewhere the
    // file system beneath, which is not the drive's.
    w.err = folder.error().Is(platform::ErrNotMounted) ? ErrDriveGone : folder.error();
  } else {
    struct stat st {};
    if (::fstat(folder->get(), &st) == 0) w.watch->setDevice(st.st_dev);
    if (w.dest.Device != 0 && st.st_dev != 0 && st.st_dev != w.dest.Device) {
      w.err = ErrDriveGone;
    } else if (auto file = platform::OpenBeneath(*folder, folder_path, base::BasePath(w.tmp),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
               !file) {
      w.err = file.error();
    } else {
      w.folder = std::move(*folder);
      w.fd = std::move(*file);
      w.device = st.st_dev;
    }
  }
  w.watch->end();
}

// Writes every chunk the writer is sent while it has no error and is not given up, and releases
// every chunk in any case.
void writeChunks(writer& w) {
  while (auto got = w.ch.Recv()) {
    const std::shared_ptr<chunk> c = std::move(*got);
    if (!w.err && !w.dropped.load(std::memory_order_acquire)) {
      if (w.dest.Busy) w.dest.Busy(true);
      auto t = Clock::now();
      w.watch->begin();
      auto st = writeAll(w.fd.get(), c->buf.data(), c->n, w.tmp);
      if (st) {
        // Start writing the chunk out now instead of when the copy is finished: the drive works
        // while the card is still being read, and the sync at finishing has little left to do. It
        // only starts write-back; durability still comes from that sync, which reports any error.
        ::sync_file_range(w.fd.get(), w.offset_bytes, static_cast<off_t>(c->n), SYNC_FILE_RANGE_WRITE);
        w.offset_bytes += static_cast<int64_t>(c->n);
      }
      w.watch->end();
      w.write += since(t);
      if (w.dest.Busy) w.dest.Busy(false);
      if (!st) w.err = st.error();
    }
    {
      std::lock_guard lock(w.sync->mu);
      w.released = c->seq;
    }
    w.sync->cv.notify_all();
  }
}

// One per destination, on a caller of its own (runOnCaller): makes the destination's folders and
// ".part" file, then writes every chunk while it has no error, and releases every chunk in any case
// so that a failed destination never holds up the reader or the other destinations. Every drive
// call is bracketed for the watch. Once it has set `done` it touches nothing of the copy's but the
// ring it notifies (and, when given up, its own ".part" file): the reader returns on `done`.
void runWriter(std::shared_ptr<writer> w) {
  makeDestination(*w);
  writeChunks(*w);
  bool given_up = false;
  {
    std::lock_guard lock(w->sync->mu);
    w->done = true;
    given_up = w->dropped.load(std::memory_order_acquire);
    if (given_up) fsprobe::ClearStuck(w->dest.Path);
  }
  w->sync->cv.notify_all();
  if (given_up) detail::removeOwnPart(*w);
}

// Hashes every chunk it is sent, in order, and releases it.
void runHasher(std::shared_ptr<detail::hasher> h) {
  while (auto got = h->ch.Recv()) {
    const std::shared_ptr<chunk> c = std::move(*got);
    h->digest.Update(c->buf.data(), c->n);
    h->digest64.Update(c->buf.data(), c->n);
    if (h->also) h->also(c->buf.data(), c->n);
    {
      std::lock_guard lock(h->sync->mu);
      h->released = c->seq;
    }
    h->sync->cv.notify_all();
  }
  {
    std::lock_guard lock(h->sync->mu);
    h->done = true;
  }
  h->sync->cv.notify_all();
}

// Reads until the buffer is full, the source ends (eof) or a read fails.
struct readOutcome {
  size_t n = 0;
  bool eof = false;
  std::optional<base::Error> err;
};

readOutcome readFull(int fd, std::byte* buf, size_t cap, const std::string& path) {
  readOutcome out;
  while (out.n < cap) {
    ssize_t r = detail::sysRead.load()(fd, buf + out.n, cap - out.n);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.err = osError("read", path, errno);
      return out;
    }
    if (r == 0) {
      out.eof = true;
      return out;
    }
    out.n += static_cast<size_t>(r);
  }
  return out;
}

// A source opened and examined, with its first chunk read.
struct sourceOpened {
  std::shared_ptr<base::Fd> fd;
  struct stat st {};
  std::optional<base::Error> err;  // the open's or the examination's; then nothing was read
  readOutcome got;
};

// Opens and examines the source and reads its first chunk into `first`, in one watched call on the
// card (a small file is then read whole in one hand-off instead of two). Nothing when the call
// made no progress for the stall limit: it is left behind, still filling `first`.
std::optional<sourceOpened> openSource(const base::Context& ctx, std::chrono::nanoseconds stall,
                                       const std::shared_ptr<detail::driveWatch>& watch, const std::string& path,
                                       const std::shared_ptr<chunk>& first) {
  return detail::runWatched<sourceOpened>(ctx, stall, watch, path, [path, first, cap = readBytes(0), watch] {
    sourceOpened o;
    o.fd = std::make_shared<base::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!*o.fd) {
      o.err = osError("open", path, errno);
    } else if (::fstat(o.fd->get(), &o.st) != 0) {
      o.err = osError("stat", path, errno);
    } else {
      // From here on the read counts as making progress while the card's device completes I/O.
      watch->setDevice(o.st.st_dev);
      // The card is read front to back once; a larger read-ahead window keeps it streaming.
      ::posix_fadvise(o.fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      o.got = readFull(o.fd->get(), first->buf.data(), cap, path);
    }
    return o;
  });
}

}  // namespace

namespace detail {

void removeOwnPart(writer& w) {
  if (!w.fd || !w.folder) return;
  const std::string tmp_name = base::BasePath(w.tmp);
  struct stat mine {
  }, there{};
  if (::fstat(w.fd.get(), &mine) == 0 &&
      ::fstatat(w.folder.get(), tmp_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino) {
    ::unlinkat(w.folder.get(), tmp_name.c_str(), 0);
  }
  w.fd.Close();
}

// The next source, opened and its first chunk read by the call before the one that copies it.
struct aheadState {
  std::string path;
  std::shared_ptr<driveWatch> watch;
  // The first chunk; held only once the call that filled it has returned (src is set).
  std::shared_ptr<chunk> first;
  std::optional<sourceOpened> src;  // nothing: the call stalled and was left behind
  std::chrono::nanoseconds took{0};
  ~aheadState() {
    if (first) putBuf(std::move(first->buf));
  }
};

}  // namespace detail

ReadAhead::ReadAhead() = default;
ReadAhead::ReadAhead(ReadAhead&&) noexcept = default;
ReadAhead& ReadAhead::operator=(ReadAhead&&) noexcept = default;
ReadAhead::~ReadAhead() = default;

Written::Written() : s_(std::make_unique<detail::WrittenState>()) {}
Written::Written(Written&&) noexcept = default;
Written& Written::operator=(Written&&) noexcept = default;
Written::~Written() = default;

size_t Written::Dests() const { return s_->early ? s_->early->size() : s_->ws.size(); }
const std::string& Written::SourceHash() const { return s_->hash; }
const std::string& Written::SourceXxh64() const { return s_->xxh64; }
const Stats& Written::SourceStats() const { return s_->stats; }
const std::optional<base::Error>& Written::ReadErr() const { return s_->readErr; }

namespace {

// The reading side of one WriteHooks call, on the calling thread: the source read once into chunks
// it shares with one writer per destination and with the hasher beside it. Lives for the call.
class copyRun {
 public:
  copyRun(const base::Context& ctx, std::chrono::nanoseconds stall, const std::string& source_path,
          detail::WrittenState& s, std::function<void(int64_t)> on_read, std::function<void(bool)> wait,
          std::function<void(const std::byte*, size_t)> also)
      : ctx_(ctx),
        stall_(stall),
        path_(source_path),
        s_(s),
        onRead_(std::move(on_read)),
        wait_(std::move(wait)),
        also_(std::move(also)) {}

  // The source as the call before opened it and read its first chunk (ReadAhead).
  void takeReadAhead(detail::aheadState& a) {
    sourceWatch_ = a.watch;
    first_ = std::move(a.first);
    source_ = std::move(a.src);
    openedBefore_ = a.took;
  }
  // A chunk of its own for the first read of a source this call opens.
  void newFirstChunk() {
    sourceWatch_ = std::make_shared<detail::driveWatch>();
    first_ = std::make_shared<chunk>();
    first_->buf = getBuf();
  }
  // Step 1: opens and examines the source and reads its first chunk (openSource), unless the call
  // before did; without the source nothing is created anywhere. Every call on the card is watched
  // like the destinations' calls: a card that stopped answering ends the copy. Returns the error
  // that keeps the copy from starting; t0 is when the call began.
  std::optional<base::Error> readFirstChunk(Clock::time_point t0);
  // Step 3: one writer per destination, which makes the destination's folders and file itself; a
  // destination that cannot be created still takes part and releases every chunk.
  void startWriters(const std::vector<Dest>& dests);
  // Steps 4 and 5: reads into recycled chunks, hashes, hands every chunk to every writer, until the
  // source ends, a read fails or stalls, or the context ends (s.readErr says which).
  void readAll();
  // Step 6: every queued chunk is still written by the writers that answer; one that stopped
  // answering is left behind on its caller, owning what it touches.
  void closeWriters() {
    for (writer* w : running_) w->ch.Close();
  }
  // Opens the next source and reads its first chunk, into a chunk the writers are done with, while
  // they still write this one's last: the chunks of this call and the next stay two between them.
  // Nothing when no chunk comes free.
  std::unique_ptr<detail::aheadState> readAhead(const std::string& next);
  // Step 7: waits for every writer still answering and for the hasher, sets the source's hashes
  // and gives back every buffer no writer that was given up may still touch.
  void endReading();

 private:
  // Waits until no writer still answering owes what `owes` asks (called with sync_->mu held), and
  // gives up a writer whose drive call made no progress for the stall limit meanwhile: it gets no
  // more chunks and its call is left to return on its own.
  template <class Owes>
  void awaitWriters(Owes owes) {
    std::unique_lock lock(sync_->mu);
    auto owing = [&owes](const writer* w) { return !w->dropped.load(std::memory_order_relaxed) && owes(w); };
    auto none_owing = [&] { return std::none_of(running_.begin(), running_.end(), owing); };
    while (!sync_->cv.wait_for(lock, detail::watchTick(stall_), none_owing)) {
      const auto limit = detail::stallLimit(ctx_, stall_);
      for (writer* w : running_) {
        if (!owing(w) || !w->watch->stalled(limit)) continue;
        fsprobe::MarkStuck(w->dest.Path);  // lifted by the writer once its call returns
        w->dropped.store(true, std::memory_order_release);
        w->ch.Close();
      }
    }
  }
  // Whether a writer that was given up may still touch the chunk (it was handed the chunk and has
  // not released it). REQUIRES: sync_->mu held.
  bool owedByGivenUp(const chunk& c) const {
    return std::any_of(running_.begin(), running_.end(), [&](const writer* w) {
      return w->dropped.load(std::memory_order_relaxed) && c.seq != 0 && c.seq <= w->sent && w->released < c.seq;
    });
  }
  // Takes a chunk out of use for good; whoever still holds it frees its buffer.
  void retire(const std::shared_ptr<chunk>& c) { std::erase(made_, c); }
  // Makes a chunk when none is free and fewer than kChunks exist.
  void makeChunkIfRoom() {
    if (!free_.empty() || made_.size() >= kChunks) return;
    made_.push_back(std::make_shared<chunk>());
    made_.back()->buf = getBuf();
    free_.push_back(made_.back());
  }
  // Waits until the oldest chunk in flight is written (and hashed), and frees it.
  void awaitOldest();
  // The next chunk of the source read into a free chunk (waiting for one), or the one read with the
  // open. Nothing when the read stalled or the context ended meanwhile (s.readErr says which).
  std::optional<readOutcome> readNext(std::shared_ptr<chunk>& c);
  // Hashes a chunk of n bytes and hands it to every writer still answering.
  void handOut(std::shared_ptr<chunk> c, size_t n, bool eof);

  const base::Context& ctx_;
  const std::chrono::nanoseconds stall_;
  const std::string& path_;
  detail::WrittenState& s_;
  const std::function<void(int64_t)> onRead_;
  const std::function<void(bool)> wait_;
  const std::function<void(const std::byte*, size_t)> also_;

  std::shared_ptr<detail::driveWatch> sourceWatch_;
  std::shared_ptr<chunk> first_;
  std::optional<sourceOpened> source_;
  std::chrono::nanoseconds openedBefore_{0};
  std::shared_ptr<base::Fd> sfd_;
  std::optional<readOutcome> firstRead_;  // read with the open, not handed out yet

  std::shared_ptr<detail::ring> sync_ = std::make_shared<detail::ring>();
  std::vector<writer*> running_;
  std::vector<std::shared_ptr<chunk>> made_;     // every chunk of this call still in use
  std::vector<std::shared_ptr<chunk>> free_;     // only the reader takes and returns chunks here
  std::deque<std::shared_ptr<chunk>> inFlight_;  // oldest first
  uint64_t nextSeq_ = 0;
  // A file that is read whole in one chunk is hashed here, between its read and the wait for its
  // writers, where nothing waits on it; any longer one is hashed beside the reader (hs_) from its
  // first chunk on. Without a caller to spare for that, every chunk is hashed here.
  std::shared_ptr<detail::hasher> hs_;
  base::Xxh128 digest_;
  base::Xxh64 digest64_;
};

std::optional<base::Error> copyRun::readFirstChunk(Clock::time_point t0) {
  // Without a first chunk the read ahead was left behind: the card stopped answering there.
  if (first_ && !source_) source_ = openSource(ctx_, stall_, sourceWatch_, path_, first_);
  std::optional<base::Error> err;
  if (!source_) {
    // The call that hangs still fills the first chunk: its buffer goes with the call.
    err = ctx_.Done() ? ctx_.Err().error() : ErrCardNotResponding;
  } else {
    err = source_->err;
    if (err) putBuf(std::move(first_->buf));
  }
  if (err) return err;
  sfd_ = source_->fd;
  s_.mtime = source_->st.st_mtim;
  firstRead_ = std::move(source_->got);
  s_.stats.SourceTime = since(t0) + openedBefore_;
  made_.push_back(first_);
  return std::nullopt;
}

void copyRun::startWriters(const std::vector<Dest>& dests) {
  for (const Dest& d : dests) {
    auto w = std::make_shared<writer>();
    w->dest = d;
    w->tmp = d.Path + ".part";
    w->sync = sync_;
    if (detail::runOnCaller([w] { runWriter(w); })) {
      running_.push_back(w.get());
    } else {
      // Without a thread the destination cannot be written; it fails at finishing and, having no
      // file, touches nothing. The others go on.
      w->err = base::Error("can't start a writer: no thread to spare");
    }
    s_.ws.push_back(std::move(w));
  }
  // The writers make their folders and files while the first chunk is handed to them: their queues
  // hold it meanwhile. Each looks for its drive right before it makes anything, so a drive that
  // went away while the card was read fails there, and nothing is made in the bare folder it
  // leaves behind on the system disk.
}

void copyRun::awaitOldest() {
  std::shared_ptr<chunk> oldest = std::move(inFlight_.front());
  inFlight_.pop_front();
  if (wait_) wait_(true);
  auto t = Clock::now();
  awaitWriters([seq = oldest->seq](const writer* w) { return w->released < seq; });
  s_.stats.WaitTime += since(t);
  if (hs_) {
    // After the writers, so that this counts only what hashing alone held the reader up.
    t = Clock::now();
    std::unique_lock lock(sync_->mu);
    sync_->cv.wait(lock, [&] { return hs_->released >= oldest->seq; });
    s_.stats.HashWaitTime += since(t);
  }
  if (wait_) wait_(false);
  bool owed = false;
  {
    std::lock_guard lock(sync_->mu);
    owed = owedByGivenUp(*oldest);
  }
  if (owed) {
    retire(oldest);
  } else {
    free_.push_back(std::move(oldest));
  }
}

std::optional<readOutcome> copyRun::readNext(std::shared_ptr<chunk>& c) {
  if (firstRead_) {
    // Read with the open.
    c = first_;
    std::optional<readOutcome> got = std::move(firstRead_);
    firstRead_.reset();
    return got;
  }
  makeChunkIfRoom();
  // With every chunk made and none free, the free one comes from the oldest in-flight chunk (or,
  // when a writer that was given up still holds that one, from a new chunk next time round).
  while (free_.empty()) {
    awaitOldest();
    if (auto st = ctx_.Err(); !st) {
      s_.readErr = st.error();
      return std::nullopt;
    }
    makeChunkIfRoom();
  }
  c = std::move(free_.back());
  free_.pop_back();

  auto tr = Clock::now();
  const size_t cap = readBytes(nextSeq_);
  auto got = detail::runWatched<readOutcome>(ctx_, stall_, sourceWatch_, path_, [sfd = sfd_, c, cap, path = path_] {
    return readFull(sfd->get(), c->buf.data(), cap, path);
  });
  s_.stats.SourceTime += since(tr);
  if (!got) {
    retire(c);  // the read that hangs still fills this buffer
    s_.readErr = ctx_.Done() ? ctx_.Err().error() : ErrCardNotResponding;
  }
  return got;
}

void copyRun::handOut(std::shared_ptr<chunk> c, size_t n, bool eof) {
  c->n = n;
  c->seq = ++nextSeq_;
  if (c->seq == 1 && !eof) {
    auto fresh = std::make_shared<detail::hasher>();
    fresh->sync = sync_;
    fresh->also = also_;
    if (detail::runOnCaller([fresh] { runHasher(fresh); })) hs_ = std::move(fresh);
  }
  if (hs_) {
    (void)hs_->ch.Send(base::Context::Background(), c);  // never blocks, as the writers' sends
  } else {
    digest_.Update(c->buf.data(), n);
    digest64_.Update(c->buf.data(), n);
    if (also_) also_(c->buf.data(), n);
  }
  // Sends never block: a writer still answering owes at most the chunks in flight, which are no
  // more than its queue holds. They are not tied to ctx, so that a chunk is never left half
  // handed out.
  for (writer* w : running_) {
    if (w->dropped.load(std::memory_order_relaxed)) continue;
    w->sent = c->seq;
    (void)w->ch.Send(base::Context::Background(), c);
  }
  inFlight_.push_back(std::move(c));
  if (onRead_) onRead_(static_cast<int64_t>(n));
  while (inFlight_.size() >= kChunks) awaitOldest();
}

void copyRun::readAll() {
  for (;;) {
    if (auto st = ctx_.Err(); !st) {
      s_.readErr = st.error();
      return;
    }
    std::shared_ptr<chunk> c;
    std::optional<readOutcome> got = readNext(c);
    if (!got) return;
    s_.stats.SourceBytes += static_cast<int64_t>(got->n);
    if (got->n == 0) {
      free_.push_back(std::move(c));
    } else {
      handOut(std::move(c), got->n, got->eof);
    }
    if (got->eof) return;
    if (got->err) {
      s_.readErr = std::move(got->err);
      return;
    }
  }
}

std::unique_ptr<detail::aheadState> copyRun::readAhead(const std::string& next_path) {
  makeChunkIfRoom();
  if (free_.empty() && !inFlight_.empty()) awaitOldest();
  if (free_.empty()) return nullptr;
  std::shared_ptr<chunk> c = std::move(free_.back());
  free_.pop_back();
  c->seq = 0;
  c->n = 0;
  retire(c);  // the next call's from here on, or the stalled call's
  auto next = std::make_unique<detail::aheadState>();
  next->path = next_path;
  next->watch = std::make_shared<detail::driveWatch>();
  const auto ta = Clock::now();
  next->src = openSource(ctx_, stall_, next->watch, next->path, c);
  next->took = since(ta);
  if (next->src) next->first = std::move(c);
  return next;
}

void copyRun::endReading() {
  awaitWriters([](const writer* w) { return !w->done; });
  if (hs_) {
    hs_->ch.Close();
    std::unique_lock lock(sync_->mu);
    sync_->cv.wait(lock, [&] { return hs_->done; });
  }
  s_.hash = hs_ ? hs_->digest.Hex() : digest_.Hex();
  s_.xxh64 = hs_ ? hs_->digest64.Hex() : digest64_.Hex();
  std::lock_guard lock(sync_->mu);
  for (auto& c : made_) {
    if (!owedByGivenUp(*c)) putBuf(std::move(c->buf));
  }
}

}  // namespace

std::pair<Written, base::Status> WriteHooks(const base::Context& ctx, const std::string& source_path,
                                            const std::vector<Dest>& dests, std::function<void(int64_t)> on_read,
                                            std::function<void(bool)> wait, std::chrono::nanoseconds stall,
                                            ReadAhead* ahead, std::function<void(const std::byte*, size_t)> also) {
  Written h;
  detail::WrittenState& s = *h.s_;
  s.ctx = ctx;
  s.stall = stall;
  const auto t0 = Clock::now();
  copyRun run(ctx, stall, source_path, s, std::move(on_read), std::move(wait), std::move(also));
  if (ahead && ahead->s_ && ahead->s_->path == source_path) {
    run.takeReadAhead(*ahead->s_);
  } else {
    run.newFirstChunk();
  }
  if (ahead) ahead->s_.reset();  // read ahead for another source, or taken
  if (auto err = run.readFirstChunk(t0)) {
    s.early.emplace();
    for (const Dest& d : dests) s.early->push_back(DestResult{d.LocationID, d.Path, *err, {}, {}});
    return {std::move(h), base::Fail(*err)};
  }
  run.startWriters(dests);
  run.readAll();
  run.closeWriters();
  // Meanwhile the next source is opened and its first chunk read.
  if (ahead && !ahead->next.empty() && !s.readErr && !ctx.Done()) {
    if (auto next = run.readAhead(ahead->next)) ahead->s_ = std::move(next);
  }
  run.endReading();
  base::Status status;
  if (s.readErr) status = base::Fail(*s.readErr);
  return {std::move(h), std::move(status)};
}

std::pair<Written, base::Status> WriteHooks(const base::Context& ctx, const Held& source,
                                            const std::vector<Dest>& dests, std::function<void(int64_t)> on_read,
                                            std::function<void(bool)> wait, std::chrono::nanoseconds stall) {
  // The held bytes go in as a source already opened and read to its end, with its first (and only)
  // chunk, the way a read ahead hands over its source: the copy reads nothing more.
  auto held = std::make_unique<detail::aheadState>();
  held->path = source.path;
  held->watch = std::make_shared<detail::driveWatch>();
  sourceOpened& o = held->src.emplace();
  o.fd = std::make_shared<base::Fd>();
  o.st.st_mtim = source.mtime;
  held->first = std::make_shared<chunk>();
  if (!source.whole || source.bytes.size() > kBufferBytes) {
    o.err = base::Error("copy from memory: " + source.path + " was not read whole");
  } else {
    held->first->buf = getBuf();
    std::copy(source.bytes.begin(), source.bytes.end(), held->first->buf.data());
    o.got.n = source.bytes.size();
    o.got.eof = true;
  }
  ReadAhead ahead;
  ahead.s_ = std::move(held);
  return WriteHooks(ctx, source.path, dests, std::move(on_read), std::move(wait), stall, &ahead);
}

}  // namespace copier
