#include "threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "system_file.h"

namespace quenlay {

namespace {

// A control group's CPU quota ("max 100000", or "150000 100000": one and a
// half processors), rounded up; nothing when none is set.
std::optional<std::size_t> cpu_quota() {
  std::vector<std::string> words = words_of_system_file("/sys/fs/cgroup/cpu.max");
  if (words.size() < 2) return std::nullopt;
  std::optional<std::uint64_t> amount = whole_number(words[0]), period = whole_number(words[1]);
  if (!amount || !period || *period == 0) return std::nullopt;
  // Rounded up without passing the range.
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(*amount / *period + (*amount % *period != 0), 1));
}

}  // namespace

std::size_t available_processors() {
  std::size_t count = std::max(std::thread::hardware_concurrency(), 1u);
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    count = std::max(static_cast<std::size_t>(CPU_COUNT(&set)), std::size_t{1});
  }
  if (std::optional<std::size_t> quota = cpu_quota()) count = std::min(count, *quota);
  return count;
}

std::vector<std::exception_ptr> run_tasks(std::size_t n, std::size_t threads,
                                          const std::function<void(std::size_t)>& task) {
  std::vector<std::exception_ptr> failures(n);
  std::atomic<std::size_t> next{0};
  // The lowest failed index so far; tasks after it are not started.
  std::atomic<std::size_t> failed{n};
  auto work = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n || i > failed.load(std::memory_order_relaxed)) return;
      try {
        task(i);
      } catch (...) {
        failures[i] = std::current_exception();
        std::size_t seen = failed.load(std::memory_order_relaxed);
        while (i < seen && !failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    std::size_t count = std::min(threads, n);
    for (std::size_t t = 1; t < count; ++t) {
      // Short of threads, the work goes on with those there are.
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }  // joined: every task that started has ended
  return failures;
}

void rethrow_first(const std::vector<std::exception_ptr>& failures) {
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace quenlay
