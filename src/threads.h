// Work spread over threads: how many the process may use, independent tasks
// run by them, and items formed by them and taken in order. Failures stay
// those that doing the work in order would meet first.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quenlay {

// The processors this process may run on (its affinity mask), fewer when a
// control group's CPU quota allows fewer; at least one.
std::size_t available_processors();

// Calls task(i) for every i in [0, n) on up to `threads` threads, the
// calling one among them, handing out indices in increasing order. Returns
// each task's failure, null for one that succeeded or did not run: once
// task k has failed, tasks after k that have not started are skipped,
// since the failure of k or of one before it is what is reported.
std::vector<std::exception_ptr> run_tasks(std::size_t n, std::size_t threads,
                                          const std::function<void(std::size_t)>& task);

// Rethrows the failure of the lowest index, if there is one.
void rethrow_first(const std::vector<std::exception_ptr>& failures);

// Forms items 0 .. n-1 on up to `threads` worker threads and hands each to
// `take` on the calling thread, in order. At most `window` items are formed
// and not yet taken, which bounds the memory that they hold. A failure of
// form(i) is rethrown when item i's turn comes, so that the failures of
// earlier items, and of taking them, come first; the workers stop at the
// first failure. `take` returning false stops the work there: no item after
// it is taken, and the workers stop. Returns whether every item was taken.
template <typename Item>
bool in_order_while(std::size_t n, std::size_t threads, std::size_t window,
                    const std::function<Item(std::size_t)>& form,
                    const std::function<bool(std::size_t, Item&)>& take) {
  if (threads <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      Item item = form(i);
      if (!take(i, item)) return false;
    }
    return true;
  }
  window = std::max<std::size_t>(window, 1);
  struct slot {
    std::optional<Item> item;
    std::exception_ptr failure;
    bool ready = false;
  };
  std::vector<slot> slots(window);
  std::mutex mutex;
  std::condition_variable formed, taken;
  std::size_t next = 0;  // the next item to form
  std::size_t turn = 0;  // the next item to take
  bool stop = false;
  auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      taken.wait(lock, [&] { return stop || next >= n || next < turn + window; });
      if (stop || next >= n) return;
      std::size_t i = next++;
      lock.unlock();
      std::optional<Item> item;
      std::exception_ptr failure;
      try {
        item.emplace(form(i));
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      slot& s = slots[i % window];
      s.item = std::move(item);
      s.failure = failure;
      s.ready = true;
      if (failure) stop = true;
      formed.notify_all();
      if (failure) taken.notify_all();
    }
  };
  std::vector<std::jthread> workers;
  workers.reserve(std::min(threads, n));
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    taken.notify_all();
    workers.clear();  // joins
  };
  try {
    for (std::size_t t = 0; t < std::min(threads, n); ++t) {
      // Short of threads, the work goes on with those there are.
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers.empty()) {
      for (; turn < n; ++turn) {
        Item item = form(turn);
        if (!take(turn, item)) return false;
      }
      return true;
    }
    for (; turn < n;) {
      std::unique_lock lock(mutex);
      slot& s = slots[turn % window];
      formed.wait(lock, [&] { return s.ready; });
      if (s.failure) std::rethrow_exception(s.failure);
      Item item = std::move(*s.item);
      s.item.reset();
      s.ready = false;
      lock.unlock();
      if (!take(turn, item)) {
        finish();
        return false;
      }
      lock.lock();
      ++turn;
      // One slot opened, for one worker: waking all would cost more than
      // the work (bench/README.md).
      taken.notify_one();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return true;
}

// in_order_while for a `take` that never stops the work.
template <typename Item>
void in_order(std::size_t n, std::size_t threads, std::size_t window,
              const std::function<Item(std::size_t)>& form,
              const std::function<void(std::size_t, Item&)>& take) {
  in_order_while<Item>(n, threads, window, form, [&](std::size_t i, Item& item) {
    take(i, item);
    return true;
  });
}

}  // namespace quenlay
