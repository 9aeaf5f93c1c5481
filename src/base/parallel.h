// Work spread over threads for the length of one call.
#pragma once

#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

// Calls fn on every item of `items` at once: each but the last on a thread of its own, the last on
// the calling thread (so one item costs no thread), and an item whose thread cannot be started on
// the calling thread as well. Returns once every call has returned. REQUIRES: fn does not throw,
// and `items` is not changed until this returns.
template <typename Items, typename Fn>
void ForEachInParallel(Items& items, Fn&& fn) {
  std::vector<std::thread> threads;
  for (auto it = std::begin(items); it != std::end(items); ++it) {
    if (std::next(it) == std::end(items)) {
      fn(*it);
      break;
    }
    try {
      threads.emplace_back([&fn, item = &*it] { fn(*item); });
    } catch (const std::system_error&) {
      fn(*it);
    }
  }
  for (auto& t : threads) t.join();
}

}  // namespace base
