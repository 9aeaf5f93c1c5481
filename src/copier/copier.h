// The copy engine: one source file read once and written to any number of destinations in
// parallel, hashed with XXH3-128 while it is read; each copy is synced and renamed into place (or
// removed) when the caller finishes it, and copies are read back from the device, past the page
// cache, to verify them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace copier {

// Size of every pooled buffer, of every source read and of every verification read.
inline constexpr size_t kBufferBytes = 4 * 1024 * 1024;

// How long a drive or card call (a write, a sync, a rename, a read) may make no progress before its
// destination, or the source, is given up. A call makes progress while it returns or while the block
// device below it completes I/O, so a slow drive working through a long sync is not given up.
inline constexpr std::chrono::seconds kStallTimeout{30};

// A destination given up because its drive stopped answering: "drive not responding — eject it and
// plug it in again".
extern const base::Error ErrDriveNotResponding;
// A destination whose folder is no longer on the file system its location was found on (Dest's
// Device): "location offline: the drive is no longer mounted in its folder".
extern const base::Error ErrDriveGone;
// The source given up because its card stopped answering: "card not responding — eject it and
// insert it again".
extern const base::Error ErrCardNotResponding;

// What a buffer's memory is made of. Small pages suit everything a buffer holds only part of (a
// chunk of a small file touches just its bytes). Reads past the cache of files of more than
// 512 KiB want huge pages (ReadPagesFor): a direct read reaches the device in pieces no larger
// than the physically contiguous runs of its buffer, and a device takes only so many runs per
// request (a loop device 128, of at most 64 KiB each), so a read of 1 MiB into small pages goes
// out as several requests and a drive reads back at a fraction of its speed. Where the system
// has no huge pages to give, such a buffer is made of small pages and works the same, only slower.
enum class Pages { Small, Huge };

// A 4 MiB byte buffer aligned to a huge page (which satisfies direct I/O too). Move-only;
// destroying it frees the memory, putBuf gives it back to the pool instead.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&&) noexcept;
  Buffer& operator=(Buffer&&) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  std::byte* data() const { return data_; }
  static constexpr size_t size() { return kBufferBytes; }
  explicit operator bool() const { return data_ != nullptr; }
  // The pages it was asked for (which the system may not have granted).
  copier::Pages pages() const { return pages_; }

 private:
  friend Buffer getBuf(copier::Pages);
  friend void putBuf(Buffer buf);
  Buffer(std::byte* data, copier::Pages pages) : data_(data), pages_(pages) {}
  std::byte* data_ = nullptr;
  copier::Pages pages_ = copier::Pages::Small;
};

// Takes a buffer of the given pages from the process-wide pool, or makes a new one when the pool
// has none idle. An idle buffer of the other kind is changed to this one (its bytes are lost),
// so that the pool holds no more memory than the most buffers out at once. Safe from any number
// of threads.
Buffer getBuf(Pages pages = Pages::Small);
// Returns a buffer to the pool. The pool keeps a few idle buffers and frees the rest; nothing
// depends on how many it keeps. An empty (moved-from) buffer is ignored.
void putBuf(Buffer buf);

// The pages for reading files of at most `largest_file_bytes` bytes back past the cache.
Pages ReadPagesFor(int64_t largest_file_bytes);

// A pooled buffer shared by several holders: it goes back to the pool when the last one lets go.
std::shared_ptr<Buffer> SharedBuf(Pages pages = Pages::Small);

// A small file's bytes as one read past the cache found them (ReadSpace::keep), so that copies can
// be written from memory (WriteHooks with a held source) instead of reading the file once more:
// the bytes written are then exactly the bytes whose hash was checked.
struct Held {
  std::string path;              // the file read
  std::vector<std::byte> bytes;  // what was read and hashed, in order
  struct timespec mtime {};      // the file's modification time when it was opened
  bool whole = false;            // read to its end, and no more than kBufferBytes
};

// Where a read-back reads into: by default (no buffer) a pooled buffer of its own; else `bytes`
// bytes at `offset` of a shared buffer, so that the read-backs running side by side on one drive
// hold one buffer between them however many there are. A read-back left behind on a drive that
// stopped answering keeps the buffer until its call returns; the caller must not hand its part to
// another read-back meanwhile. REQUIRES: offset and bytes are multiples of 4096, bytes >= 4096,
// offset + bytes <= kBufferBytes.
//
// With `keep`, every byte read is also kept there (Held), up to kBufferBytes; `whole` is set once
// the file was read to its end within that. A read-back left behind on a dead drive may still add
// to it: use it only after a read-back that ended without an error.
struct ReadSpace {
  std::shared_ptr<Buffer> buf;
  size_t offset = 0;
  size_t bytes = 0;
  std::shared_ptr<Held> keep;
};

// One destination of a copy.
struct Dest {
  int64_t LocationID = 0;  // carried unchanged into the results
  std::string Path;        // absolute path of the final copy
  // Called with true right before each write to this destination and with false right after it
  // returns, on that destination's writer thread; may be empty. Must be safe to call from several
  // threads at once (one per destination).
  std::function<void(bool)> Busy;
  // The file system the destination's location was found on (st_dev), or 0 when unknown. When set,
  // a copy whose folder turns out to be on another one is refused before anything is written: the
  // drive went away and left its empty mount folder on the system disk, where the copy would land,
  // read back fine and be counted as on the drive.
  dev_t Device = 0;
  // The location's folder the copy goes into, or empty. When set, the copy is refused with
  // ErrDriveGone before anything is made if that folder is no longer there (on Device, when set):
  // a location folder taken off its drive is not made anew by the copies of a run.
  std::string Root;
};

// The source side of one copy.
struct Stats {
  int64_t SourceBytes = 0;                 // bytes read from the source
  std::chrono::nanoseconds SourceTime{0};  // opening and examining the source plus every read call
  std::chrono::nanoseconds WaitTime{0};    // time the reader was blocked on chunks held by writers
  // Time the reader was blocked on chunks still being hashed once their writers were done with them.
  std::chrono::nanoseconds HashWaitTime{0};
};

// The outcome of one destination.
struct DestResult {
  int64_t LocationID = 0;
  std::string Path;                       // the final path
  std::optional<base::Error> Err;         // absent on success
  std::chrono::nanoseconds WriteTime{0};  // time spent inside write calls
  std::chrono::nanoseconds SyncTime{0};   // sync, close, time stamps and rename, or the removal
};

// The outcome of finishing every destination.
struct Result {
  std::string SourceHash;
  std::vector<DestResult> Dests;  // in destination order
  copier::Stats Stats;
};

namespace detail {
struct WrittenState;
struct aheadState;
}  // namespace detail

class Written;

// Carries the next source of a sequence of copies made one after another on one thread from one
// WriteHooks call to the next. Before a call, set `next` to the source the following call will
// copy (or leave it empty): once the call's last chunk is read it opens that source and reads its
// first chunk, while its writers are still writing its own last chunks, and the following call
// with that source starts from what was read instead of opening it itself. The drives then get
// the next file's first chunk as soon as they are done with the one before, where they would
// otherwise wait for its open and first read. A call for another source, or destroying the
// object, lets what was read go. Move-only; not safe for concurrent use.
class ReadAhead {
 public:
  ReadAhead();
  ReadAhead(ReadAhead&&) noexcept;
  ReadAhead& operator=(ReadAhead&&) noexcept;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  std::string next;

 private:
  friend std::pair<Written, base::Status> WriteHooks(const base::Context&, const std::string&, const std::vector<Dest>&,
                                                     std::function<void(int64_t)>, std::function<void(bool)>,
                                                     std::chrono::nanoseconds, ReadAhead*,
                                                     std::function<void(const std::byte*, size_t)>);
  friend std::pair<Written, base::Status> WriteHooks(const base::Context&, const Held&, const std::vector<Dest>&,
                                                     std::function<void(int64_t)>, std::function<void(bool)>,
                                                     std::chrono::nanoseconds);
  std::unique_ptr<detail::aheadState> s_;
};

// The handle of a copy whose source has been read and whose temporary files (final path + ".part")
// are written but neither synced nor renamed. Move-only. The caller finishes every destination
// exactly once, with Finish or with FinishDest for each index; until then the ".part" files exist.
// Destroying a handle with unfinished destinations closes their files and leaves the ".part" files
// on disk.
class Written {
 public:
  Written();
  Written(Written&&) noexcept;
  Written& operator=(Written&&) noexcept;
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  ~Written();

  // The number of destinations.
  size_t Dests() const;
  // The hash text of every byte read: 32 lower-case hexadecimal digits of XXH3-128 (seed 0),
  // canonical byte order. Covers only what was read when reading stopped early; empty when the
  // source could not be opened or examined.
  const std::string& SourceHash() const;
  // The XXH64 text (seed 0, 16 lower-case hexadecimal digits, big-endian) of the same bytes, from
  // the same read; empty exactly when SourceHash is.
  const std::string& SourceXxh64() const;
  // The statistics of the read (zero when the source could not be opened or examined).
  const copier::Stats& SourceStats() const;
  // The error that ended reading; absent when the source was read to its end.
  const std::optional<base::Error>& ReadErr() const;
  // True when destination i stopped answering while it was written and was given up (it fails with
  // ErrDriveNotResponding when finished).
  bool GaveUp(size_t i) const;

  // Every destination will fail with exactly this error when it is finished, and its ".part" file
  // is removed. REQUIRES: called before any destination is finished.
  void Discard(base::Error err);

  // Finishes destination i: on success the copy is synced, given the source's access and
  // modification time, renamed over the final path (replacing a file there) and its folder synced;
  // on any failure the ".part" file is removed and the final path is untouched, except when the
  // folder's sync fails after the rename: then the new copy is removed from the final path too (a
  // file it replaced is gone), so that a failed destination leaves no copy a power cut may or may
  // not keep. The drive calls run on a thread of their own: when they make no progress for the
  // stall time-out (at most a moment once the copy's context has ended), the destination fails with
  // ErrDriveNotResponding at once and the thread is left behind, to remove the ".part" file, never
  // to rename it, when its call returns. Safe to call concurrently for different indices.
  // REQUIRES: i < Dests(), each index
  // finished once.
  DestResult FinishDest(size_t i);

  // Finishes every destination at once (FinishGroup) and waits for all of them.
  Result Finish();

 private:
  friend std::vector<DestResult> FinishGroup(const std::vector<struct Pending>& dests);
  friend std::pair<Written, base::Status> WriteHooks(const base::Context&, const std::string&, const std::vector<Dest>&,
                                                     std::function<void(int64_t)>, std::function<void(bool)>,
                                                     std::chrono::nanoseconds, ReadAhead*,
                                                     std::function<void(const std::byte*, size_t)>);
  std::unique_ptr<detail::WrittenState> s_;
};

// One destination of a written copy: destination `index` of `*copy`.
struct Pending {
  Written* copy = nullptr;
  size_t index = 0;
};

// Finishes many destinations, of one copy or of many, with the outcome FinishDest gives each, but
// with their durability in groups: the copies on one file system are synced all at once (so that
// the file system commits them together), then all are renamed into place, and then each folder
// they were renamed into is synced once for all of them. Every copy still goes "data durable,
// renamed, folder durable" before this returns. A copy whose time stamps, sync, close or rename
// fails fails alone and its ".part" file is removed; a failed folder sync fails the copies renamed
// into that folder by this call, which are removed again, and no others. A group whose drive calls
// make no progress for the stall time-out is given up as FinishDest gives up one copy: all its
// copies fail with ErrDriveNotResponding at once and its thread is left behind, never to rename
// them. Copies that already failed, or whose drive is stuck, are finished alone (FinishDest). File
// systems are finished in parallel, one thread each. Returns one result per entry, in the order
// given. REQUIRES: every copy outlives the call; each destination is finished once (a second
// time gives "destination already finished").
std::vector<DestResult> FinishGroup(const std::vector<Pending>& dests);

// Reads the source once, in chunks on the calling thread (the first of 1 MiB, the second of 2 MiB,
// every later one of 4 MiB, so that the drives start writing early), hashing every chunk (XXH3-128
// and XXH64, beside the reads on a thread of their own for a file of more than one chunk; both are
// final when this returns) and handing it to one writer thread per destination, which writes it to
// the destination's ".part" file (missing folders are created with mode 0755, the file with 0644,
// both before the umask). Every folder and file of a destination is reached from the mount point
// holding it without following a symbolic link and without entering another file system
// (platform::MakeFoldersOnDrive): a destination that would leave its drive that way fails with
// "... is a symbolic link" (Is platform::ErrLinkInTheWay) or "... is another file system" (Is
// platform::ErrOtherFileSystem). At most 2 chunks (8 MiB) exist per call. Returns when reading has
// ended and every writer has taken every chunk; nothing is synced or renamed yet.
//
// The handle is returned in every case. The status is the error that ended reading: the source's
// open or examination failure, or a card that stopped answering before its first chunk came back
// (the first read goes with the open; in these cases nothing is created on any destination and
// every destination's result carries that error), a read failure, or the context's error when it
// ended. A destination that cannot be created or written fails alone; it never holds up the
// others.
//
// onRead(n) runs on the calling thread after each chunk of n >= 1 bytes has been hashed and queued
// to every writer; wait(true) runs before the reader blocks on the writers and wait(false) after it
// resumes. Both may be empty.
//
// A dead drive or card never holds the copy: a destination whose drive call (making its folders or
// file, a write) makes no progress for `stall_timeout` is given up (GaveUp; it fails with
// ErrDriveNotResponding) while the others go on; a source whose open or read makes no progress for
// that long ends reading with ErrCardNotResponding. Once ctx has ended, a call is given up after a
// moment without progress, so cancelling never waits on a dead device. A given-up call's thread is
// deliberately left behind, owning what it touches, and the volume stays marked stuck for the
// guarded accesses (fsprobe) until the call returns. ctx and stall_timeout apply to finishing too.
//
// With `ahead` (see ReadAhead), the source may already have been opened and its first chunk read
// by the call before, and once this call has read its source to the end it opens and reads the
// first chunk of ahead->next (when set) under the same watch: a card that stops answering there
// fails the following call as it would have failed at its own open.
//
// With `also`, every chunk read is handed to it too, in order, where the copy's own hashes are
// made (beside the reader, or on the reader itself): further hashes of the same single read, such as
// those a card's own history was made with. It must not block.
std::pair<Written, base::Status> WriteHooks(const base::Context& ctx, const std::string& source_path,
                                            const std::vector<Dest>& dests,
                                            std::function<void(int64_t)> on_read = nullptr,
                                            std::function<void(bool)> wait = nullptr,
                                            std::chrono::nanoseconds stall_timeout = kStallTimeout,
                                            ReadAhead* ahead = nullptr,
                                            std::function<void(const std::byte*, size_t)> also = nullptr);

// WriteHooks with a source held in memory (ReadSpace::keep) instead of a file: the destinations get
// its bytes, hashed as they are handed out, and its modification time; nothing is read from any
// drive or card. A source not held whole fails every destination before anything is created, as a
// source that cannot be opened does.
std::pair<Written, base::Status> WriteHooks(const base::Context& ctx, const Held& source,
                                            const std::vector<Dest>& dests,
                                            std::function<void(int64_t)> on_read = nullptr,
                                            std::function<void(bool)> wait = nullptr,
                                            std::chrono::nanoseconds stall_timeout = kStallTimeout);

// The error a failed verification wraps: "hash mismatch".
extern const base::Error ErrHashMismatch;

// Reads the whole file back from the device (its cached pages dropped first, then read with
// O_DIRECT where the file system allows it, else with buffered reads after the eviction), in 4 MiB
// reads through one pooled buffer, and returns its hash text. The file is reached as the copies are
// made (platform::OpenOnDrive): a copy behind a symbolic link or on another file system than the
// one holding its path is not read but fails. On any error the text is empty. Safe from any number
// of threads.
base::Result<std::string> HashFile(const std::string& path);

// One file read back from the device the way HashFile reads it, one chunk per call, for callers
// that put every step under a guard of their own (a drive that stops answering mid-file costs one
// chunk's time-out, not the whole file's). Move-only; the pooled buffer goes back with it. Not safe
// for concurrent calls; a hung step may finish on another thread after its caller gave up, so hold
// the object by a shared pointer that the step owns.
class ReadBack {
 public:
  // Opens the file as HashFile does (platform::OpenOnDrive, cached pages dropped, O_DIRECT where
  // allowed); fails as HashFile does. Reads go through `space` (by default a pooled buffer of
  // the read-back's own).
  static base::Result<ReadBack> Open(const std::string& path, ReadSpace space = {});
  ReadBack(ReadBack&&) noexcept;
  ReadBack& operator=(ReadBack&&) noexcept;
  ~ReadBack();

  // Bytes the file had when it was opened.
  int64_t Size() const { return size_bytes_; }
  // Reads and hashes the next chunk of at most kBufferBytes (at most the space's bytes); 0 at the
  // end of the file.
  base::Result<size_t> Next();
  // The hash text of every byte read so far.
  std::string Hex() const;

 private:
  ReadBack() = default;
  struct State;
  std::unique_ptr<State> s_;
  int64_t size_bytes_ = 0;
};

// What a verification read found.
struct Verified {
  std::string Hash;                // the hash text read; empty when the file could not be read
  std::optional<base::Error> Err;  // absent when Hash equals the expected text exactly
};

// HashFile, then an exact comparison with `expected`. A file that was read but differs gives its
// hash text and "hash mismatch: <path>" (Is(ErrHashMismatch)); a read failure gives an empty text
// and that failure.
Verified Verify(const std::string& path, const std::string& expected);

// Verify, with its drive calls on a thread of their own: when one of them (the open, the eviction,
// a read) makes no progress for `stall_timeout` (at most a moment once ctx has ended), it gives up
// with an empty text and ErrDriveNotResponding, leaving the thread behind and the volume marked
// stuck until the call returns. Reads go through `space` (ReadBack::Open).
Verified Verify(const base::Context& ctx, const std::string& path, const std::string& expected,
                std::chrono::nanoseconds stall_timeout = kStallTimeout, ReadSpace space = {});

}  // namespace copier
