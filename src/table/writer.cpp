#include "table/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "error.h"
#include "table/long_text.h"
#include "table/output_file.h"
#include "table/pages.h"
#include "table/table_text.h"
#include "threads.h"

namespace quenlay {

namespace {

// A run of whole pages to give back.
struct page_run {
  std::uintptr_t begin, end;
};

// Of the bytes [begin, end) of `buffer`, which no chunk reads any more, adds
// the whole pages that meet [near_begin, near_end), the bytes of the chunk
// just formed: the pages that it was the last to read.
void add_pages_near(std::vector<page_run>& pages, const void* buffer, std::size_t begin,
                    std::size_t end, std::size_t near_begin, std::size_t near_end) {
  auto at = reinterpret_cast<std::uintptr_t>(buffer);
  std::uintptr_t from = std::max(page_ceil(at + begin), page_floor(at + near_begin));
  std::uintptr_t to = std::min(page_floor(at + end), page_ceil(at + near_end));
  if (to > from) pages.push_back({from, to});
}

// Of `source`, a column of `rows` cells whose rows [run_first, run_last) no
// chunk reads any more, adds the pages that the rows [first, last) among
// them, formed last, were the last to read. A column of fewer than sixteen
// pages is left alone, as by cell_source::give_back. A text column's ends are
// read here, which chunks give back too: only while none can give back these
// (see formed_chunks).
void add_chunk_pages(const cell_source& source, std::vector<page_run>& pages, std::size_t rows,
                     std::size_t run_first, std::size_t run_last, std::size_t first,
                     std::size_t last) {
  if (!source.may_give_back) return;
  auto cells = [&](const void* buffer, std::size_t width) {
    if (rows * width < 16 * page_size()) return;
    add_pages_near(pages, buffer, run_first * width, run_last * width, first * width, last * width);
  };
  switch (source.type) {
    case kind::integer:
      cells(source.integers, sizeof(std::int64_t));
      break;
    case kind::real:
      cells(source.reals, sizeof(double));
      break;
    case kind::boolean:
    case kind::boolean_or_missing:
      cells(source.booleans, 1);
      break;
    case kind::text: {
      if (source.texts->is_constant()) break;
      text_cells::storage all = source.texts->storage_below(rows);
      // Cell r spans from the end of cell r - 1 to its own: the end of a
      // run's last cell is the start of the next chunk's first.
      constexpr std::size_t end_width = sizeof(std::uint64_t);
      if (rows * end_width >= 16 * page_size()) {
        add_pages_near(pages, all.ends.data(), run_first * end_width, (run_last - 1) * end_width,
                       (first == 0 ? 0 : first - 1) * end_width, last * end_width);
      }
      auto start = [&](std::size_t r) { return source.texts->storage_below(r).bytes.size(); };
      if (all.bytes.size() >= 16 * page_size()) {
        add_pages_near(pages, all.bytes.data(), start(run_first), start(run_last), start(first),
                       start(last));
      }
      break;
    }
  }
}

constexpr std::size_t chunks_a_group = 4;

// Which chunks are formed, by groups of consecutive chunks, and the runs of
// consecutive groups formed whole: no chunk reads the cells of a run's rows
// any more. Memory goes back a group at a time, in fewer and larger calls
// than a chunk at a time: each call stops every thread of the process a
// moment, the writing one among them.
class formed_chunks {
 public:
  formed_chunks(std::size_t count, std::size_t group)
      : count_(count),
        group_(group),
        left_((count + group - 1) / group, group),
        formed_(left_.size()),
        first_(left_.size()),
        last_(left_.size()) {
    left_.back() = count - (left_.size() - 1) * group;
  }

  // Marks chunk k formed. When that completes its group, calls
  // pages(run_first, run_end, first, end) with the chunks [run_first,
  // run_end) of the run of groups formed that the group is now in, and
  // the group's own chunks [first, end). Until pages returns, no chunk
  // gives back what lies between this run and the groups on either side,
  // which are not formed: they could give it back only once marked.
  template <typename Pages>
  void mark(std::size_t k, Pages pages) {
    std::lock_guard lock(mutex_);
    std::size_t g = k / group_;
    if (--left_[g] != 0) return;
    // A run's first group knows its last, and its last knows its first.
    std::size_t first = g > 0 && formed_[g - 1] ? first_[g - 1] : g;
    std::size_t last = g + 1 < formed_.size() && formed_[g + 1] ? last_[g + 1] : g;
    formed_[g] = true;
    last_[first] = last;
    first_[last] = first;
    auto chunk = [&](std::size_t group) { return std::min(count_, group * group_); };
    pages(chunk(first), chunk(last + 1), chunk(g), chunk(g + 1));
  }

 private:
  std::mutex mutex_;
  std::size_t count_, group_;
  std::vector<std::size_t> left_;  // chunks of each group not yet formed
  std::vector<bool> formed_;
  std::vector<std::size_t> first_, last_;
};

// Forms the rows of `t` in chunks that end at the rows `ends` on `threads`
// workers, each into a buffer of its own, and hands the buffers to `put` in order. Each
// group of chunks, once formed, gives back the pages of cells that it was
// the last to read, which leaves `t` fit only to be destroyed.
template <typename Put>
void write_chunks(const table& t, const std::vector<cell_source>& sources,
                  const rows_former& form_rows, const std::vector<std::size_t>& ends,
                  std::size_t block, std::size_t threads, Put& put) {
  const std::size_t count = ends.size();
  // The first row of chunk k, and the end of the rows for k == count.
  auto row = [&](std::size_t k) { return k == 0 ? 0 : ends[std::min(k, count) - 1]; };
  formed_chunks formed(count, chunks_a_group);
  // A chunk's cells go through a block of their own, kept small enough to
  // stay in the processor's cache.
  block = std::min<std::size_t>(block, 1 << 16);
  auto form = [&](std::size_t k, std::string& text) {
    std::size_t first = row(k);
    std::size_t last = row(k + 1);
    auto append = [&text](std::string_view part) { text.append(part); };
    form_rows(first, last, block, append, false, false);
    std::vector<page_run> pages;
    formed.mark(k, [&](std::size_t run_first, std::size_t run_end, std::size_t near_first,
                       std::size_t near_end) {
      for (const cell_source& source : sources) {
        add_chunk_pages(source, pages, t.rows(), row(run_first), row(run_end), row(near_first),
                        row(near_end));
      }
    });
    for (page_run p : pages)
      give_back_pages(reinterpret_cast<const void*>(p.begin), p.end - p.begin);
    return true;
  };
  auto take = [&](std::size_t, bool&, std::string_view text) {
    put(text);
    return true;
  };
  // As many formed as there are workers: more measured no quicker, and
  // each holds about a MiB (many-2000: 116 to 102 MB at 15 threads).
  form_text_in_order<bool>(count, threads, threads, form, take);
}

}  // namespace

void write_table(table&& t, const std::string& path, std::size_t block, std::size_t threads) {
  piece_writer out(path, block, threads);
  out.write(std::move(t));
  out.finish();
}

namespace {

void write_to(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw error::plain("cannot write to " + name + ": " + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

piece_writer::piece_writer(const std::string& path, std::size_t block, std::size_t threads)
    : file_(std::make_unique<output_file>(path)),
      name_("'" + path + "'"),
      block_(block),
      threads_(threads) {}

piece_writer::piece_writer(int fd, std::string name, std::size_t block, std::size_t threads)
    : fd_(fd), name_(std::move(name)), block_(block), threads_(threads) {}

piece_writer::~piece_writer() = default;

void piece_writer::put(std::string_view data) {
  if (sink_) {
    sink_->write(data);
  } else {
    // What threads formed goes out in a call a chunk.
    to_file(data, threads_ > 1);
  }
}

void piece_writer::to_file(std::string_view data, bool whole) {
  written_ += data.size();
  if (file_) {
    file_->write(data, whole);
  } else {
    write_to(fd_, name_, data);
  }
}

void piece_writer::compress(compression kind, std::optional<int> level) {
  if (kind == compression::none) return;
  // A compressed piece goes out in one call.
  sink_ = make_compressing_sink(kind, level, threads_, name_,
                                [this](std::string_view data) { to_file(data, true); });
}

void piece_writer::write(table&& piece) {
  table owned = std::move(piece);
  auto flush = [this](std::string_view data) { put(data); };
  std::vector<cell_source> sources = sources_of(owned, true, threads_);
  rows_former form_rows = [&](std::size_t first, std::size_t last, std::size_t block,
                              const text_sink& to, bool consume, bool header) {
    if (long_runs_) {
      format_long_rows(owned, sources, *long_runs_, first, last, block, to, consume, header);
    } else {
      format_rows(owned, sources, first, last, block, to, consume, header);
    }
  };
  std::size_t rows = owned.rows();
  // A piece too small for two chunks is written as on one thread.
  text_chunks chunks;
  if (threads_ > 1 && rows > 0) {
    chunks = long_runs_ ? long_chunks_of_text(owned, sources, *long_runs_, 1 << 20)
                        : chunks_of_text(owned, sources, 1 << 20);
    if (chunk_rows_ != 0) {
      chunks.ends.clear();
      for (std::size_t end = chunk_rows_; end - chunk_rows_ < rows; end += chunk_rows_)
        chunks.ends.push_back(std::min(end, rows));
    }
  }
  if (chunks.ends.size() <= 1) {
    form_rows(0, rows, block_, flush, true, !header_written_);
  } else {
    if (!header_written_) form_rows(0, 0, block_, flush, false, true);
    std::uint64_t bound =
        long_runs_ ? long_text_bound(owned, sources, *long_runs_) : text_bound(owned, sources);
    // A thirty-second over, so that most masters find all their blocks set
    // aside.
    reserve(chunks.bytes + chunks.bytes / 32, bound);
    write_chunks(owned, sources, form_rows, chunks.ends, block_, threads_, flush);
    // Thousands of columns are freed on the threads too: on one, freeing
    // them is a step of its own (bench/README.md).
    std::deque<column> columns = owned.take_columns();
    constexpr std::size_t columns_a_task = 256;
    run_tasks((columns.size() + columns_a_task - 1) / columns_a_task, threads_, [&](std::size_t t) {
      std::size_t end = std::min(columns.size(), (t + 1) * columns_a_task);
      for (std::size_t c = t * columns_a_task; c < end; ++c)
        columns[c] = column();
    });
  }
  header_written_ = true;
}

void piece_writer::write_formed(std::string_view text) {
  put(text);
  header_written_ = true;
}

void piece_writer::reserve(std::uint64_t estimate, std::uint64_t bound) {
  // The plain text's size says little of the compressed file's.
  if (file_ && !sink_) file_->reserve(estimate, bound);
}

std::uint64_t master_text_bound(std::uint64_t run_bytes, std::uint64_t rows,
                                std::uint64_t columns) {
  return 8 * run_bytes + rows * (columns + 50);
}

void piece_writer::finish() {
  if (sink_) sink_->finish();
  if (file_) file_->commit();
}

}  // namespace quenlay
