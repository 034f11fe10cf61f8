// Work spread over threads: every task once, the first failure in order
// whatever the timing, and items taken in order within their window.
#include "threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quenlay {
namespace {

using namespace std::chrono_literals;

const std::size_t thread_counts[] = {1, 2, 8};

struct failure : std::runtime_error {
  explicit failure(std::size_t i) : std::runtime_error(std::to_string(i)), index(i) {}
  std::size_t index;
};

// The index whose failure rethrow_first gives; n when there is none.
std::size_t first_failure(const std::vector<std::exception_ptr>& failures) {
  try {
    rethrow_first(failures);
  } catch (const failure& f) {
    return f.index;
  }
  return failures.size();
}

TEST(RunTasks, RunsEveryTaskOnceOnAtMostTheThreadsAsked) {
  for (std::size_t threads : thread_counts) {
    for (std::size_t n : {0, 1, 2, 100}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(n) + " tasks");
      std::vector<std::atomic<int>> runs(n);
      std::mutex mutex;
      std::set<std::thread::id> used;
      std::vector<std::exception_ptr> failures = run_tasks(n, threads, [&](std::size_t i) {
        runs[i].fetch_add(1);
        std::this_thread::sleep_for(100us);  // so that the helpers get some tasks
        std::lock_guard lock(mutex);
        used.insert(std::this_thread::get_id());
      });
      ASSERT_EQ(failures.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << "task " << i;
        EXPECT_FALSE(failures[i]) << "task " << i;
      }
      EXPECT_LE(used.size(), threads);
      // The calling thread is one of them: alone, it runs every task.
      if (threads == 1 && n > 0) {
        EXPECT_EQ(*used.begin(), std::this_thread::get_id());
      }
      EXPECT_EQ(first_failure(failures), n);
    }
  }
}

// Task k fails at once while the tasks after it are slow: those that other
// threads had started may end, but none is started after the failure.
TEST(RunTasks, StartsNoTaskAfterAFailure) {
  const std::size_t n = 300, k = 40;
  for (std::size_t threads : thread_counts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<std::atomic<int>> runs(n);
    std::vector<std::exception_ptr> failures = run_tasks(n, threads, [&](std::size_t i) {
      runs[i].fetch_add(1);
      if (i == k) throw failure(i);
      // Every thread is busy when k fails.
      std::this_thread::sleep_for(i < k ? 1ms : 50ms);
    });
    for (std::size_t i = 0; i <= k; ++i)
      EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    std::size_t after = 0;
    for (std::size_t i = k + 1; i < n; ++i) {
      EXPECT_LE(runs[i].load(), 1) << "task " << i;
      after += static_cast<std::size_t>(runs[i].load());
      EXPECT_FALSE(failures[i]) << "task " << i;
    }
    // At most one in flight on each other thread when k failed.
    EXPECT_LE(after, threads - 1);
    EXPECT_EQ(first_failure(failures), k);
  }
}

// Failures met out of order in time are reported in index order: a late
// failure of an early task beats an early failure of a later one.
TEST(RunTasks, TheFirstFailureInOrderIsRethrown) {
  struct case_ {
    const char* name;
    std::vector<std::size_t> failing;  // in index order
    std::vector<std::chrono::milliseconds> delays;
  };
  const case_ cases[] = {
      {"one failure", {7}, {0ms}},
      {"the first task", {0}, {0ms}},
      {"the last task", {19}, {0ms}},
      {"an earlier task fails later", {3, 7}, {30ms, 0ms}},
      {"three, the middle first", {2, 5, 9}, {20ms, 0ms, 10ms}},
  };
  const std::size_t n = 20;
  for (const case_& c : cases) {
    for (std::size_t threads : thread_counts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      std::vector<std::atomic<int>> runs(n);
      std::vector<std::exception_ptr> failures = run_tasks(n, threads, [&](std::size_t i) {
        runs[i].fetch_add(1);
        auto it = std::find(c.failing.begin(), c.failing.end(), i);
        if (it == c.failing.end()) return;
        std::this_thread::sleep_for(c.delays[static_cast<std::size_t>(it - c.failing.begin())]);
        throw failure(i);
      });
      std::size_t first = c.failing.front();
      EXPECT_EQ(first_failure(failures), first);
      for (std::size_t i = 0; i <= first; ++i)
        EXPECT_EQ(runs[i].load(), 1) << "task " << i;
      for (std::size_t i = 0; i < n; ++i) {
        bool fails = std::count(c.failing.begin(), c.failing.end(), i) != 0;
        if (failures[i]) {
          EXPECT_TRUE(fails) << "task " << i;
        }
        // A task that ran and failed has its failure kept.
        if (fails && runs[i].load() == 1) {
          EXPECT_TRUE(failures[i]) << "task " << i;
        }
      }
    }
  }
}

TEST(RethrowFirst, RethrowsTheLowestIndexOrNothing) {
  EXPECT_NO_THROW(rethrow_first({}));
  EXPECT_NO_THROW(rethrow_first({nullptr, nullptr}));
  std::vector<std::exception_ptr> failures = {nullptr, std::make_exception_ptr(failure(1)),
                                              std::make_exception_ptr(failure(2))};
  EXPECT_EQ(first_failure(failures), 1u);
}

// Item i, made move-only so that in_order only moves it.
using item = std::unique_ptr<std::size_t>;

// Waits for a promise that another worker keeps, failing rather than
// hanging when none does.
void await(std::shared_future<void> done) {
  if (done.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "never formed";
}

TEST(InOrder, TakesItemsInOrderWhateverOrderTheyAreFormedIn) {
  enum class timing { pairs_swapped, later_faster, even };
  const std::pair<const char*, timing> timings[] = {
      {"each pair formed second first", timing::pairs_swapped},
      {"later items formed faster", timing::later_faster},
      {"no waits", timing::even},
  };
  for (const auto& [name, how] : timings) {
    for (std::size_t threads : thread_counts) {
      for (std::size_t window : {2, 5}) {
        SCOPED_TRACE(std::string(name) + ", " + std::to_string(threads) + " threads, window " +
                     std::to_string(window));
        const std::size_t n = 40;
        // In pairs, item 2m waits until item 2m+1 is formed, which needs
        // two workers.
        bool swapped = how == timing::pairs_swapped && threads > 1;
        std::vector<std::promise<void>> formed(n);
        std::vector<std::shared_future<void>> formed_futures;
        for (std::promise<void>& p : formed)
          formed_futures.push_back(p.get_future().share());
        std::mutex mutex;
        std::vector<std::size_t> formed_order, taken;
        in_order<item>(
            n, threads, window,
            [&](std::size_t i) {
              if (swapped && i % 2 == 0 && i + 1 < n) await(formed_futures[i + 1]);
              if (how == timing::later_faster) std::this_thread::sleep_for((n - i) % 4 * 1ms);
              {
                std::lock_guard lock(mutex);
                formed_order.push_back(i);
              }
              formed[i].set_value();
              return std::make_unique<std::size_t>(i * 3);
            },
            [&](std::size_t i, item& it) {
              ASSERT_TRUE(it);
              EXPECT_EQ(*it, i * 3);
              taken.push_back(i);
            });
        ASSERT_EQ(taken.size(), n);
        for (std::size_t i = 0; i < n; ++i)
          EXPECT_EQ(taken[i], i);
        std::vector<std::size_t> sorted = formed_order;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < n; ++i)
          EXPECT_EQ(sorted[i], i) << "every item is formed once";
        if (swapped) {
          EXPECT_NE(formed_order, sorted) << "the items were formed in order";
        }
      }
    }
  }
}

TEST(InOrder, HoldsNoMoreThanTheWindowOfFormedItems) {
  for (std::size_t threads : thread_counts) {
    for (std::size_t window : {1, 2, 5}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, window " + std::to_string(window));
      // Formed and not yet taken: counted from the end of form to the end
      // of take, so that the item being taken counts too.
      std::atomic<std::size_t> held{0}, most{0};
      std::size_t taken = 0;
      in_order<item>(
          60, threads, window,
          [&](std::size_t i) {
            std::size_t now = held.fetch_add(1) + 1;
            std::size_t seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            return std::make_unique<std::size_t>(i);
          },
          [&](std::size_t, item&) {
            // A slow taker, so that the workers run ahead as far as they may.
            std::this_thread::sleep_for(300us);
            ++taken;
            held.fetch_sub(1);
          });
      EXPECT_EQ(taken, 60u);
      EXPECT_LE(most.load(), window);
      // The slow taker lets workers run ahead: the count is not vacuous.
      if (threads > 1 && window > 1) {
        EXPECT_GE(most.load(), 2u);
      }
    }
  }
}

// A failure of form or take: which one in_order throws, which items were
// taken before it, and that no form runs once it has returned.
TEST(InOrder, RethrowsTheFirstFailureInOrderAfterTakingTheItemsBeforeIt) {
  struct case_ {
    const char* name;
    std::vector<std::size_t> form_fails;  // in index order
    std::vector<std::chrono::milliseconds> fail_after;
    std::size_t take_fails;  // n: none
    std::string thrown;
    std::size_t taken;  // items taken before the failure
  };
  const std::size_t n = 200;
  const case_ cases[] = {
      {"form fails at once while the items before it are slow", {5}, {0ms}, n, "form 5", 5},
      {"the first item fails", {0}, {0ms}, n, "form 0", 0},
      {"the last item fails", {n - 1}, {0ms}, n, "form 199", n - 1},
      {"an earlier form fails later", {3, 4}, {20ms, 0ms}, n, "form 3", 3},
      {"take fails", {}, {}, 6, "take 6", 6},
      {"take fails before a form fails at once", {8}, {0ms}, 6, "take 6", 6},
      {"form fails before take would", {4}, {10ms}, 6, "form 4", 4},
  };
  for (const case_& c : cases) {
    for (std::size_t threads : thread_counts) {
      for (std::size_t window : {1, 4}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, window " +
                     std::to_string(window));
        std::atomic<std::size_t> forming{0}, forms{0}, highest{0};
        std::vector<std::size_t> taken;
        try {
          in_order<item>(
              n, threads, window,
              [&](std::size_t i) {
                forming.fetch_add(1);
                forms.fetch_add(1);
                std::size_t seen = highest.load();
                while (i > seen && !highest.compare_exchange_weak(seen, i)) {
                }
                auto it = std::find(c.form_fails.begin(), c.form_fails.end(), i);
                if (it != c.form_fails.end()) {
                  std::this_thread::sleep_for(
                      c.fail_after[static_cast<std::size_t>(it - c.form_fails.begin())]);
                  forming.fetch_sub(1);
                  throw std::runtime_error("form " + std::to_string(i));
                }
                if (i < 8) std::this_thread::sleep_for(2ms);
                forming.fetch_sub(1);
                return std::make_unique<std::size_t>(i);
              },
              [&](std::size_t i, item& it) {
                EXPECT_EQ(*it, i);
                if (i == c.take_fails) throw std::runtime_error("take " + std::to_string(i));
                taken.push_back(i);
              });
          ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), c.thrown);
        }
        ASSERT_EQ(taken.size(), c.taken);
        for (std::size_t i = 0; i < c.taken; ++i)
          EXPECT_EQ(taken[i], i);
        // The workers have stopped: none forms after in_order returns, and
        // none formed past the window after the failure's turn.
        EXPECT_EQ(forming.load(), 0u);
        std::size_t forms_then = forms.load();
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(forms.load(), forms_then);
        EXPECT_LT(highest.load(), c.taken + window);
      }
    }
  }
}

TEST(InOrder, NoItemsOrOne) {
  for (std::size_t threads : thread_counts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    int forms = 0, takes = 0;
    in_order<item>(
        0, threads, 4,
        [&](std::size_t) -> item {
          ++forms;
          return nullptr;
        },
        [&](std::size_t, item&) { ++takes; });
    EXPECT_EQ(forms + takes, 0);
    std::vector<std::size_t> taken;
    in_order<item>(
        1, threads, 4,
        [&](std::size_t i) {
          ++forms;
          return std::make_unique<std::size_t>(i + 10);
        },
        [&](std::size_t i, item& it) { taken.push_back(i + *it); });
    EXPECT_EQ(forms, 1);
    EXPECT_EQ(taken, std::vector<std::size_t>{10});
  }
}

TEST(AvailableProcessors, IsAtLeastOneAndNoMoreThanTheAffinityAllows) {
  std::size_t count = available_processors();
  EXPECT_GE(count, 1u);
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    EXPECT_LE(count, static_cast<std::size_t>(CPU_COUNT(&set)));
  }
}

}  // namespace
}  // namespace quenlay
