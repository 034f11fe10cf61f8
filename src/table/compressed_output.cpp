#include "table/compressed_output.h"

#include <libdeflate.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "error.h"
#include "table/decompress.h"

namespace quenlay {

compression compression_of(const std::string& path) {
  switch (packing_of(path)) {
    case packing::gzip:
      return compression::gzip;
    case packing::zstd:
      return compression::zstd;
    default:
      return compression::none;
  }
}

const char* name_of(compression kind) {
  return kind == compression::zstd ? "zstd" : kind == compression::gzip ? "gzip" : "none";
}

level_range levels_of(compression kind) {
  if (kind == compression::zstd) return {ZSTD_minCLevel(), ZSTD_maxCLevel(), ZSTD_CLEVEL_DEFAULT};
  return {0, 12, 6};
}

namespace {

[[noreturn]] void cannot_compress(const std::string& target, const std::string& why) {
  throw error::plain("cannot compress " + target + ": " + why);
}

struct deflate_closer {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A buffer whose bytes are left as they are until written, so that only
// the pages a member fills are ever touched.
struct member_buffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0, size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// One gzip member of `in`, complete with its header and checksum, into `out`.
void compress_member(libdeflate_compressor* c, std::string_view in, member_buffer& out) {
  std::size_t bound = libdeflate_gzip_compress_bound(c, in.size());
  if (out.capacity < bound) {
    out.data = std::make_unique_for_overwrite<char[]>(bound);
    out.capacity = bound;
  }
  out.size = libdeflate_gzip_compress(c, in.data(), in.size(), out.data.get(), out.capacity);
  // The bound is the library's own: a member that does not fit in it cannot be.
  if (out.size == 0) throw std::bad_alloc();
}

// Members of gzip_member_bytes each, compressed by `threads` workers at most
// `threads` ahead of the writing, or on the calling thread when it is alone.
class gzip_sink final : public compressing_sink {
 public:
  gzip_sink(int level, std::size_t threads, std::string target, output out)
      : level_(level), target_(std::move(target)), out_(std::move(out)), window_(threads) {
    pending_.reserve(gzip_member_bytes);
    if (threads <= 1) {
      alone_ = new_compressor();
      return;
    }
    workers_.reserve(threads);
    try {
      for (std::size_t t = 0; t < threads; ++t)
        workers_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~gzip_sink() override { stop(); }

  void write(std::string_view data) override {
    while (!data.empty()) {
      std::size_t n = std::min(data.size(), gzip_member_bytes - pending_.size());
      pending_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (pending_.size() == gzip_member_bytes) submit();
    }
  }

  void finish() override {
    // A file with no bytes is still one empty member, which readers expect.
    if (!pending_.empty() || !any_member_) submit();
    while (!in_flight_.empty())
      hand_on_oldest();
  }

 private:
  struct job {
    std::string in;
    member_buffer out;
    bool done = false;
    std::exception_ptr failure;
  };

  std::unique_ptr<libdeflate_compressor, deflate_closer> new_compressor() const {
    std::unique_ptr<libdeflate_compressor, deflate_closer> c(libdeflate_alloc_compressor(level_));
    if (!c) throw std::bad_alloc();
    return c;
  }

  void submit() {
    any_member_ = true;
    if (alone_) {
      compress_member(alone_.get(), pending_, member_);
      pending_.clear();
      out_(member_.view());
      return;
    }
    while (in_flight_.size() >= window_)
      hand_on_oldest();
    std::shared_ptr<job> next;
    if (spare_.empty()) {
      next = std::make_shared<job>();
    } else {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
    // The buffer filled goes to the worker; the job's old one is filled next.
    std::swap(next->in, pending_);
    pending_.clear();
    pending_.reserve(gzip_member_bytes);
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(next);
    }
    in_flight_.push_back(std::move(next));
    wake_.notify_one();
  }

  void hand_on_oldest() {
    std::shared_ptr<job> oldest = std::move(in_flight_.front());
    in_flight_.pop_front();
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return oldest->done; });
    }
    if (oldest->failure) std::rethrow_exception(oldest->failure);
    out_(oldest->out.view());
    oldest->done = false;
    oldest->in.clear();
    spare_.push_back(std::move(oldest));
  }

  void work() {
    std::unique_ptr<libdeflate_compressor, deflate_closer> c;
    for (;;) {
      std::shared_ptr<job> j;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        if (!c) c = new_compressor();
        compress_member(c.get(), j->in, j->out);
      } catch (...) {
        j->failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        j->done = true;
      }
      done_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_)
      t.join();
    workers_.clear();
  }

  int level_;
  std::string target_;
  output out_;
  std::size_t window_;
  std::string pending_;
  member_buffer member_;
  bool any_member_ = false;
  std::unique_ptr<libdeflate_compressor, deflate_closer> alone_;
  std::deque<std::shared_ptr<job>> in_flight_;  // submitted, in order, not yet handed on
  std::vector<std::shared_ptr<job>> spare_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<job>> queue_;  // submitted, not yet taken by a worker
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

struct zstd_closer {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

class zstd_sink final : public compressing_sink {
 public:
  zstd_sink(int level, std::size_t threads, std::string target, output out)
      : target_(std::move(target)), out_(std::move(out)), context_(ZSTD_createCCtx()) {
    if (!context_) throw std::bad_alloc();
    check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, level));
    check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_checksumFlag, 1));
    // Half the threads: the others form the text that the workers compress.
    // A library built without threads compresses on the calling one.
    int workers = static_cast<int>((threads + 1) / 2);
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_nbWorkers, workers))) {
      // Jobs of the smallest size that keeps the workers' buffers near a MiB or two each.
      (void)ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_jobSize, 1 << 20);
    }
    buffer_.resize(ZSTD_CStreamOutSize());
  }

  void write(std::string_view data) override {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size)
      step(in, ZSTD_e_continue);
  }

  void finish() override {
    ZSTD_inBuffer in{nullptr, 0, 0};
    while (step(in, ZSTD_e_end) != 0) {
    }
  }

 private:
  std::size_t check(std::size_t code) const {
    if (!ZSTD_isError(code)) return code;
    if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
    cannot_compress(target_, ZSTD_getErrorName(code));
  }

  std::size_t step(ZSTD_inBuffer& in, ZSTD_EndDirective how) {
    ZSTD_outBuffer to{buffer_.data(), buffer_.size(), 0};
    std::size_t left = check(ZSTD_compressStream2(context_.get(), &to, &in, how));
    if (to.pos != 0) out_(std::string_view(buffer_.data(), to.pos));
    return left;
  }

  std::string target_;
  output out_;
  std::unique_ptr<ZSTD_CCtx, zstd_closer> context_;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<compressing_sink> make_compressing_sink(compression kind, std::optional<int> level,
                                                        std::size_t threads, std::string target,
                                                        compressing_sink::output out) {
  int chosen = level.value_or(levels_of(kind).usual);
  threads = std::max<std::size_t>(threads, 1);
  if (kind == compression::zstd) {
    return std::make_unique<zstd_sink>(chosen, threads, std::move(target), std::move(out));
  }
  return std::make_unique<gzip_sink>(chosen, threads, std::move(target), std::move(out));
}

}  // namespace quenlay
