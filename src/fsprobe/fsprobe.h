// Guarded drive access. External drives hang (unplugged without ejecting, a disk that does not wake
// up), and a file-system call on such a drive can block for minutes. Every short drive access the
// interface waits on runs through DoTimeout: on a thread of its own, given up after a time-out. A
// volume whose access timed out is "stuck" until that access returns; further accesses to it fail at
// once instead of waiting on the dead drive again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace fsprobe {

// Every guarded access except listing a card's files.
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};
// Listing all files of a card.
inline constexpr std::chrono::milliseconds kScanTimeout{30000};

// The error of a timed-out access and of an access refused because its volume is stuck.
extern const base::Error ErrDriveNotResponding;  // "drive not responding"

// The folder removable drives are mounted under: $QUORVEL_VOLUMES_DIR when set and not empty, else
// /run/media/$USER when that folder exists, else /media/$USER ($USER falling back to the login name
// of the process's user). Cleaned, without a trailing slash. Read anew on every call.
std::string VolumesDir();

// The key a path is guarded under. The path is cleaned lexically; a path below the volumes folder
// is keyed by the volumes folder plus its next element (the mount point), so every path on one
// mounted volume shares a key. Any other path is its own key (two folders on the system disk never
// block each other).
std::string VolumeKey(std::string_view path);

// True while an access to the volume of `path` has timed out and not yet returned.
bool IsStuck(std::string_view path);

// For a drive call made outside the guard that was given up because it stopped answering (the copy
// engine watches its own calls): marks the volume of `path` stuck, as a timed-out access does, so
// that the guarded accesses refuse it at once; ClearStuck lifts the mark once that call returned.
void MarkStuck(std::string_view path);
void ClearStuck(std::string_view path);

namespace detail {

// The process-wide stuck set. Its mutex is held only to read, add or remove one key; it is taken
// while a single access's slot mutex is held (slot mutex first, then the stuck set's), never the
// reverse, and never while an operation runs.
bool StuckKey(const std::string& key);
void MarkStuck(const std::string& key);
void ClearStuck(const std::string& key);

// "cannot start a drive access: <reason>", for a thread that could not be created.
base::Error ThreadStartError(const std::system_error& e);
// "drive access failed: <what>", for an operation that threw.
base::Error OperationThrew(const char* what);

// Runs fn (returning R, a base::Result<T> or base::Status) under the guard; see DoTimeout.
template <typename R, typename F>
R Guard(std::string_view path, std::chrono::nanoseconds timeout, F&& fn) {
  std::string key = VolumeKey(path);
  if (StuckKey(key)) return std::unexpected(ErrDriveNotResponding);

  // Shared by the caller and the operation's thread; whichever lets go last frees it, so the
  // operation and everything it captured stay alive while a hung access is still running.
  struct Slot {
    explicit Slot(F&& f, std::string k) : op(std::forward<F>(f)), key(std::move(k)) {}
    std::decay_t<F> op;
    const std::string key;
    // mu guards result and abandoned. Lock order: mu, then the stuck set's mutex.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
    bool abandoned = false;  // the caller gave up and marked the volume stuck
  };
  auto slot = std::make_shared<Slot>(std::forward<F>(fn), std::move(key));

  try {
    // Deliberately detached: a hung drive access is never killed, it is left to finish on its own.
    // When it returns after its caller gave up, this same thread lifts the volume's stuck mark (doing
    // the work of a separate watcher thread without needing one).
    std::thread([slot] {
      std::optional<R> r;
      try {
        r.emplace(slot->op());
      } catch (const std::exception& e) {
        r.emplace(std::unexpected(OperationThrew(e.what())));
      } catch (...) {
        r.emplace(std::unexpected(OperationThrew("unknown exception")));
      }
      std::lock_guard lock(slot->mu);
      if (slot->abandoned) {
        ClearStuck(slot->key);
        return;
      }
      slot->result = std::move(r);
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(ThreadStartError(e));
  }

  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->result.has_value(); })) {
    // Marked under the slot's mutex, so the operation cannot return and clear the mark before it is set.
    slot->abandoned = true;
    MarkStuck(slot->key);
    return std::unexpected(ErrDriveNotResponding);
  }
  return std::move(*slot->result);
}

}  // namespace detail

// Runs fn on a thread of its own and returns its result unchanged, or fails with
// ErrDriveNotResponding: at once, without running fn, when the volume of `path` is stuck; or after
// `timeout`, marking the volume stuck until fn returns. The stuck mark is one flag per volume: when
// several timed-out accesses to one volume are outstanding, the first to return lifts it. Accesses
// to one volume are not serialised otherwise.
// REQUIRES: fn() returns base::Result<T>. fn is moved (or copied) into the access and must own
// everything it uses (capture by value): after a time-out the caller returns while fn still runs,
// deliberately detached, and fn is destroyed only when it returns. An exception fn throws becomes an
// error. May be called from any thread.
template <typename T, typename F>
base::Result<T> DoTimeout(std::string_view path, std::chrono::nanoseconds timeout, F&& fn) {
  static_assert(std::is_convertible_v<std::invoke_result_t<std::decay_t<F>&>, base::Result<T>>,
                "fn must return base::Result<T>");
  return detail::Guard<base::Result<T>>(path, timeout, std::forward<F>(fn));
}

// The same for an access with no result: fn() returns base::Status.
template <typename F>
base::Status DoTimeoutStatus(std::string_view path, std::chrono::nanoseconds timeout, F&& fn) {
  static_assert(std::is_convertible_v<std::invoke_result_t<std::decay_t<F>&>, base::Status>,
                "fn must return base::Status");
  return detail::Guard<base::Status>(path, timeout, std::forward<F>(fn));
}

}  // namespace fsprobe
