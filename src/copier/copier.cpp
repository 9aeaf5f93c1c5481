// Reading a source once and writing it to every destination, then syncing and renaming each copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <system_error>
#include <thread>

#include "base/channel.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/path.h"
#include "copier/copier.h"
#include "copier/internal.h"
#include "platform/platform.h"

namespace copier {

namespace detail {
ssize_t (*sysRead)(int fd, void* buf, size_t n) = ::read;
ssize_t (*sysWrite)(int fd, const void* buf, size_t n) = ::write;
int (*sysSyncFile)(int fd) = ::fsync;
int (*sysRenameAt)(int from_folder, const char* from, int to_folder, const char* to) = ::renameat;
int (*sysSyncFolder)(int folder_fd) = ::fsync;
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Chunks that exist per copy; with 4 MiB each the copy holds at most 16 MiB, and a writer queue of
// this capacity can never make the reader wait on its own.
constexpr size_t kChunks = 4;

std::chrono::nanoseconds since(Clock::time_point t) { return Clock::now() - t; }

struct chunk {
  Buffer buf;
  size_t n = 0;
  // Writers that have not released this chunk yet. The reader reuses the chunk only once it reads
  // zero; the release/acquire pair hands the buffer back without a lock.
  std::atomic<int64_t> refs{0};
};

}  // namespace

namespace detail {

struct writer {
  Dest dest;
  base::Fd fd;  // the open ".part" file; empty when it could not be created, and once finished
  std::string tmp;
  // The copy's folder, reached on the drive without links (see platform::MakeFoldersOnDrive); the
  // rename, the folder's sync and the removal of the ".part" file all go through it, so none of
  // them can be sent elsewhere once the file is open.
  base::Fd folder;
  std::optional<base::Error> err;  // the first error of this destination
  base::Channel<chunk*> ch{kChunks};
  std::chrono::nanoseconds write{0};
  int64_t offset_bytes = 0;  // bytes written so far
  std::thread task;
  // Set by the only FinishDest call allowed for this index.
  std::atomic<bool> finished{false};
};

struct WrittenState {
  std::vector<std::unique_ptr<writer>> ws;
  struct timespec mtime {};
  std::string hash;
  std::string xxh64;
  Stats stats;
  std::optional<base::Error> readErr;
  std::optional<base::Error> discard;
  std::optional<std::vector<DestResult>> early;
};

}  // namespace detail

namespace {

using detail::writer;

// Writes all n bytes, going on after short writes and EINTR.
base::Status writeAll(int fd, const std::byte* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t r = detail::sysWrite(fd, p, n);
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

// One per destination: writes every chunk while it has no error, and releases every chunk in any
// case so that a failed destination never holds up the reader or the other destinations.
void runWriter(writer* w) {
  while (auto got = w->ch.Recv()) {
    chunk* c = *got;
    if (!w->err) {
      if (w->dest.Busy) w->dest.Busy(true);
      auto t = Clock::now();
      auto st = writeAll(w->fd.get(), c->buf.data(), c->n, w->tmp);
      if (st) {
        // Start writing the chunk out now instead of when the copy is finished: the drive works
        // while the card is still being read, and the sync at finishing has little left to do. It
        // only starts write-back; durability still comes from that sync, which reports any error.
        ::sync_file_range(w->fd.get(), w->offset_bytes, static_cast<off_t>(c->n), SYNC_FILE_RANGE_WRITE);
        w->offset_bytes += static_cast<int64_t>(c->n);
      }
      w->write += since(t);
      if (w->dest.Busy) w->dest.Busy(false);
      if (!st) w->err = st.error();
    }
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) c->refs.notify_all();
  }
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
    ssize_t r = detail::sysRead(fd, buf + out.n, cap - out.n);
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

// Ends one destination: with no incoming error the copy gets the source's times, is synced, closed,
// renamed over the final path and its folder is synced; on any error the ".part" file is removed,
// and when only the folder's sync failed the copy is taken out of place again, so that a failed
// destination never leaves a file behind that a power cut may or may not keep.
// A destination without a file returns its error and touches nothing.
std::optional<base::Error> finish(writer& w, const struct timespec& mtime, std::optional<base::Error> err) {
  if (!w.fd) return err;
  // The times go on before the sync so that the sync makes them durable together with the data.
  if (!err) {
    const struct timespec times[2] = {mtime, mtime};
    if (::futimens(w.fd.get(), times) != 0) err = osError("chtimes", w.tmp, errno);
  }
  if (!err && detail::sysSyncFile(w.fd.get()) != 0) err = osError("sync", w.tmp, errno);
  if (const int e = w.fd.Close(); e != 0 && !err) err = osError("close", w.tmp, e);
  const std::string tmp_name = base::BasePath(w.tmp);
  const std::string name = base::BasePath(w.dest.Path);
  if (!err && detail::sysRenameAt(w.folder.get(), tmp_name.c_str(), w.folder.get(), name.c_str()) != 0) {
    err = osError("rename", w.tmp + " " + w.dest.Path, errno);
  }
  if (!err) {
    // The rename lives in the folder; without syncing it a power cut can lose a copy that is
    // already recorded as verified.
    if (detail::sysSyncFolder(w.folder.get()) == 0) return std::nullopt;
    err = osError("sync", base::DirPath(w.dest.Path), errno);
    ::unlinkat(w.folder.get(), name.c_str(), 0);
    return err;
  }
  ::unlinkat(w.folder.get(), tmp_name.c_str(), 0);
  return err;
}

}  // namespace

Written::Written() : s_(std::make_unique<detail::WrittenState>()) {}
Written::Written(Written&&) noexcept = default;
Written& Written::operator=(Written&&) noexcept = default;
Written::~Written() = default;

size_t Written::Dests() const { return s_->early ? s_->early->size() : s_->ws.size(); }
const std::string& Written::SourceHash() const { return s_->hash; }
const std::string& Written::SourceXxh64() const { return s_->xxh64; }
const Stats& Written::SourceStats() const { return s_->stats; }
const std::optional<base::Error>& Written::ReadErr() const { return s_->readErr; }

void Written::Discard(base::Error err) { s_->discard = std::move(err); }

DestResult Written::FinishDest(size_t i) {
  if (i >= Dests()) {
    return DestResult{0, "", base::Error("no destination " + std::to_string(i)), {}, {}};
  }
  if (s_->early) return (*s_->early)[i];
  writer& w = *s_->ws[i];
  DestResult r{w.dest.LocationID, w.dest.Path, std::nullopt, w.write, {}};
  if (w.finished.exchange(true)) {
    r.Err = base::Error("destination already finished: " + w.dest.Path);
    return r;
  }
  std::optional<base::Error> outcome = w.err;
  if (!outcome && s_->readErr) outcome = base::Error::Wrap("source read failed", *s_->readErr);
  if (s_->discard) outcome = s_->discard;
  auto t = Clock::now();
  r.Err = finish(w, s_->mtime, std::move(outcome));
  r.SyncTime = since(t);
  return r;
}

Result Written::Finish() {
  Result res{s_->hash, std::vector<DestResult>(Dests()), s_->stats};
  std::vector<std::thread> tasks;
  tasks.reserve(res.Dests.size());
  for (size_t i = 0; i < res.Dests.size(); ++i) {
    try {
      tasks.emplace_back([this, &res, i] { res.Dests[i] = FinishDest(i); });
    } catch (const std::system_error&) {
      // No thread to spare: finish this one here rather than not at all.
      res.Dests[i] = FinishDest(i);
    }
  }
  for (auto& t : tasks) t.join();
  return res;
}

std::pair<Written, base::Status> WriteHooks(const base::Context& ctx, const std::string& source_path,
                                            const std::vector<Dest>& dests, std::function<void(int64_t)> on_read,
                                            std::function<void(bool)> wait) {
  Written h;
  detail::WrittenState& s = *h.s_;
  auto t0 = Clock::now();

  // Step 1: open and examine the source; without it nothing is created anywhere.
  const base::Fd sfd(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<base::Error> openErr;
  struct stat sst {};
  if (!sfd) {
    openErr = osError("open", source_path, errno);
  } else if (::fstat(sfd.get(), &sst) != 0) {
    openErr = osError("stat", source_path, errno);
  }
  if (openErr) {
    s.early.emplace();
    for (const Dest& d : dests) s.early->push_back(DestResult{d.LocationID, d.Path, *openErr, {}, {}});
    return {std::move(h), base::Fail(*openErr)};
  }
  s.mtime = sst.st_mtim;
  // The card is read front to back once; a larger read-ahead window keeps it streaming.
  ::posix_fadvise(sfd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  s.stats.SourceTime = since(t0);

  // Step 3: one writer per destination; a destination that cannot be created still takes part and
  // releases every chunk.
  std::vector<writer*> running;
  for (const Dest& d : dests) {
    auto w = std::make_unique<writer>();
    w->dest = d;
    w->tmp = d.Path + ".part";
    const std::string folder_path = base::DirPath(d.Path);
    if (auto folder = platform::MakeFoldersOnDrive(folder_path); !folder) {
      w->err = folder.error();
    } else if (auto file = platform::OpenBeneath(*folder, folder_path, base::BasePath(w->tmp),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
               !file) {
      w->err = file.error();
    } else {
      w->folder = std::move(*folder);
      w->fd = std::move(*file);
    }
    try {
      w->task = std::thread(runWriter, w.get());
      running.push_back(w.get());
    } catch (const std::system_error& e) {
      // Without its thread the destination cannot be written; it fails and its file is removed at
      // finishing, the others go on.
      if (!w->err) w->err = base::Error(std::string("can't start a writer: ") + e.what());
    }
    s.ws.push_back(std::move(w));
  }

  // Steps 4 and 5: read into recycled chunks, hash, hand every chunk to every writer.
  std::vector<std::unique_ptr<chunk>> made;
  std::vector<chunk*> free_chunks;  // only the reader takes and returns chunks here
  std::deque<chunk*> in_flight;     // oldest first
  base::Xxh128 digest;
  base::Xxh64 digest64;  // for the manifests other tools read; the chunk is still in the cache
  auto awaitOldest = [&] {
    chunk* oldest = in_flight.front();
    if (wait) wait(true);
    auto t = Clock::now();
    for (int64_t v; (v = oldest->refs.load(std::memory_order_acquire)) != 0;) {
      oldest->refs.wait(v, std::memory_order_acquire);
    }
    s.stats.WaitTime += since(t);
    if (wait) wait(false);
    in_flight.pop_front();
    free_chunks.push_back(oldest);
  };
  for (;;) {
    if (auto st = ctx.Err(); !st) {
      s.readErr = st.error();
      break;
    }
    if (free_chunks.empty() && made.size() < kChunks) {
      made.push_back(std::make_unique<chunk>());
      made.back()->buf = getBuf();
      free_chunks.push_back(made.back().get());
    }
    // With every chunk made and none free, the free one comes from the oldest in-flight chunk.
    if (free_chunks.empty()) awaitOldest();
    chunk* c = free_chunks.back();
    free_chunks.pop_back();

    auto tr = Clock::now();
    readOutcome got = readFull(sfd.get(), c->buf.data(), kBufferBytes, source_path);
    s.stats.SourceTime += since(tr);
    s.stats.SourceBytes += static_cast<int64_t>(got.n);

    if (got.n == 0) {
      free_chunks.push_back(c);
    } else {
      c->n = got.n;
      digest.Update(c->buf.data(), got.n);
      digest64.Update(c->buf.data(), got.n);
      c->refs.store(static_cast<int64_t>(running.size()), std::memory_order_release);
      // Sends never fail: the queues are closed only below, and they are not tied to ctx so that a
      // chunk is never left with a countdown nobody will finish.
      for (writer* w : running) (void)w->ch.Send(base::Context::Background(), c);
      in_flight.push_back(c);
      if (on_read) on_read(static_cast<int64_t>(got.n));
      while (in_flight.size() >= kChunks) awaitOldest();
    }
    if (got.eof) break;
    if (got.err) {
      s.readErr = std::move(got.err);
      break;
    }
  }

  // Step 6: every queued chunk is still written.
  for (writer* w : running) w->ch.Close();
  for (writer* w : running) w->task.join();

  // Step 7.
  s.hash = digest.Hex();
  s.xxh64 = digest64.Hex();
  for (auto& c : made) putBuf(std::move(c->buf));
  base::Status status;
  if (s.readErr) status = base::Fail(*s.readErr);
  return {std::move(h), std::move(status)};
}

}  // namespace copier
