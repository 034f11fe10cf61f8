/*
 * Draws one status line on standard error from a ticker thread while the threads doing the work
 * publish how far they are. reading() and writing() only store state; tick() wakes at intervals
 * and has line() put it into words. The ticker sleeps on mutex_, which guards stop_, while the
 * target's name has a lock of its own. read_runs_in_order feeds the line as it reads runs, then
 * settles results and failures in run order.
 */
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "table/reader.h"
#include "threads.h"

namespace quenlay {

namespace {

// Quick work shows nothing; longer work is redrawn a few times a second.
constexpr auto first_drawn_after = std::chrono::milliseconds(500);
constexpr auto redrawn_every = std::chrono::milliseconds(200);

void put(const std::string& text) {
  ssize_t ignored = ::write(2, text.data(), text.size());
  (void)ignored;
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The bound on unit keeps the largest unit for whatever is left. 12400000 is divided twice, to
  // 12.4, and reads "12.4 MB"; 830 is not divided and reads "830 B".
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 || value >= 100 ? "%.0f %s" : "%.1f %s", value,
                units[unit]);
  return text;
}

progress::progress(std::size_t runs, bool shown) : runs_(runs) {
  // Without a thread nothing is ever drawn: stop() and finish() take a joinable ticker_ to mean
  // that the line is in use.
  if (shown && ::isatty(2) == 1) ticker_ = std::thread([this] { tick(); });
}

progress::~progress() {
  stop();
}

void progress::stop() {
  if (!ticker_.joinable()) return;
  {
    // Setting stop_ under the lock keeps the ticker from missing the wake between testing it and
    // going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  ticker_.join();
}

void progress::finish(const std::string& text) {
  if (!ticker_.joinable()) return;
  // The ticker is joined first, since its last act may be to erase the line, which would wipe out
  // the closing text.
  stop();
  put("\rQuenlay: " + text + "\x1b[K\n");
}

void progress::reading(std::size_t index, std::uint64_t done_bytes, bool at_once) {
  at_once_.store(at_once, std::memory_order_relaxed);
  done_bytes_.store(done_bytes, std::memory_order_relaxed);
  index_.store(index, std::memory_order_relaxed);
  // Runs read again after a writing that was given up, as after a wrong guess.
  writing_.store(false, std::memory_order_relaxed);
}

void progress::writing(const std::string& target) {
  {
    std::lock_guard lock(target_mutex_);
    target_ = target;
  }
  writing_.store(true, std::memory_order_release);
}

std::string progress::line() const {
  if (writing_.load(std::memory_order_acquire)) {
    std::lock_guard lock(target_mutex_);
    return "writing " + target_;
  }
  std::uint64_t bytes = done_bytes_.load(std::memory_order_relaxed);
  if (!at_once_.load(std::memory_order_relaxed)) bytes += bytes_scanned_in_run();
  return "reading run " + std::to_string(index_.load(std::memory_order_relaxed) + 1) + " of " +
         std::to_string(runs_) + " (" + human_bytes(bytes) + ")";
}

void progress::tick() {
  std::unique_lock lock(mutex_);
  // True means that stop() came within the first wait, so short work leaves the terminal
  // untouched.
  if (wake_.wait_for(lock, first_drawn_after, [this] { return stop_; })) return;
  do {
    // Carriage return and erase to the end of the line: one line, redrawn.
    put("\rQuenlay: " + line() + "\x1b[K");
    drawn_ = true;
  } while (!wake_.wait_for(lock, redrawn_every, [this] { return stop_; }));
  if (drawn_) put("\r\x1b[K");
}

namespace {

// The progress of runs read at once: the line names the first run not yet
// read, and counts the bytes of those that are. Runs may finish on any thread.
class runs_read_at_once {
 public:
  runs_read_at_once(progress& shown, std::size_t runs) : shown_(shown), done_(runs) {
    shown_.reading(0, 0, true);
  }

  void finished(std::size_t i, std::uint64_t bytes) {
    // The lock also covers reading(), so that an older count cannot be published over a newer one.
    std::lock_guard lock(mutex_);
    done_[i] = true;
    bytes_ += bytes;
    // Of four runs, if 1 and 2 finish first, first_ stays 0; once 0 finishes it moves to 3. It
    // stops at the last run, so the line never names run 5 of 4.
    while (first_ + 1 < done_.size() && done_[first_])
      ++first_;
    shown_.reading(first_, bytes_, true);
  }

 private:
  progress& shown_;
  std::mutex mutex_;
  std::vector<bool> done_;
  std::size_t first_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

bool read_runs_in_order(std::size_t runs, std::size_t threads, progress& shown,
                        const std::function<std::uint64_t(std::size_t)>& read,
                        const std::function<bool(std::size_t)>& then) {
  std::vector<std::exception_ptr> failures(runs);
  if (threads > 1) {
    runs_read_at_once done(shown, runs);
    // A read that throws never reaches finished(), so the line cannot move past that run.
    failures = run_tasks(runs, threads, [&](std::size_t i) { done.finished(i, read(i)); });
  }
  std::uint64_t done_bytes = 0;
  for (std::size_t i = 0; i < runs; ++i) {
    if (threads <= 1) {
      // On one thread run i is read only after then() accepted the run before it, so a refusal
      // saves the later reads.
      shown.reading(i, done_bytes);
      done_bytes += read(i);
    } else if (failures[i]) {
      std::rethrow_exception(failures[i]);
    }
    if (!then(i)) return false;
  }
  return true;
}

}  // namespace quenlay
