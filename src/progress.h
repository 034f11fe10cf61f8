// A progress line for a person watching at a terminal: shown on standard
// error only when it is one and the work has taken half a second, updated a
// few times a second, and erased when the work ends, or left saying what
// the work came to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlay {

class progress {
 public:
  // `runs` is the number to read; `shown` false keeps the line away, as
  // when the master itself goes to the terminal.
  progress(std::size_t runs, bool shown);
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;

  // Run `index` (from 0) is being read; `done_bytes` were read before it.
  // With `at_once`, runs are read on several threads: `index` is the first
  // not yet read and `done_bytes` those of the runs read, to which the
  // reader's place in one run would add nothing true.
  void reading(std::size_t index, std::uint64_t done_bytes, bool at_once = false);
  // The master is being written to `target`, until reading() is called again.
  void writing(const std::string& target);
  // The work is done: the line, where shown, ends as `text` says, and stays.
  void finish(const std::string& text);

  // The line as it reads now: "reading run 3 of 32 (1.2 GB)".
  std::string line() const;

 private:
  void tick();
  void stop();

  std::size_t runs_;
  std::atomic<std::size_t> index_{0};
  std::atomic<std::uint64_t> done_bytes_{0};
  std::atomic<bool> writing_{false};
  std::atomic<bool> at_once_{false};
  // A later writing() may replace it while line() reads it on the ticker.
  mutable std::mutex target_mutex_;
  std::string target_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool drawn_ = false;
  std::thread ticker_;
};

// Reads every run with read(i), which gives its bytes: at once on `threads`
// threads, or in order on one, shown on the line. Then, in run order,
// rethrows run i's failure or calls then(i), and stops where then is false,
// so that the failure reported is the one that reading in order meets first.
// Returns whether every run was taken.
bool read_runs_in_order(std::size_t runs, std::size_t threads, progress& shown,
                        const std::function<std::uint64_t(std::size_t)>& read,
                        const std::function<bool(std::size_t)>& then);

// A byte count as people read it: "830 B", "12.4 MB", "1.2 GB".
std::string human_bytes(std::uint64_t bytes);

}  // namespace quenlay
