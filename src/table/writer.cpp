#include "table/writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "error.h"
#include "table/output_file.h"
#include "table/real_copies.h"
#include "threads.h"

namespace quenlay {

namespace {

bool needs_quotes(std::string_view text) {
  for (char c : text) {
    // A bare CR ends a record for most readers, as an LF does.
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// Writes `text` at out, which has room for 2 * size bytes, with every
// double quote doubled.
char* write_doubling_quotes(char* out, std::string_view text) {
  for (char c : text) {
    if (c == '"') *out++ = '"';
    *out++ = c;
  }
  return out;
}

// Writes `text` as one field at out, which has room for 2 * size + 2 bytes.
char* write_field(char* out, std::string_view text) {
  if (!needs_quotes(text)) {
    // An empty text of a column of empty texts may have no bytes at all.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  *out++ = '"';
  out = write_doubling_quotes(out, text);
  *out++ = '"';
  return out;
}

}  // namespace

void append_field(std::string& out, std::string_view text) {
  std::size_t used = out.size();
  out.resize(used + 2 * text.size() + 2);
  out.resize(static_cast<std::size_t>(write_field(out.data() + used, text) - out.data()));
}

namespace {

// What a column's cell takes to write, settled once for the whole column.
enum class action : std::uint8_t {
  nothing,  // a constant empty text, such as a separator
  integer,
  real,
  real_kept,  // a real whose text a later column copies
  real_copy,  // the same reals as an earlier column: its text is copied
  boolean,
  text,
};

std::uintptr_t page_bytes() {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The leading part of a buffer that is spent, given back to the system in
// runs of whole pages; reading it again would give zeros.
class spent_prefix {
 public:
  void give_back(const void* buffer, std::size_t bytes) {
    const std::uintptr_t page = page_bytes();
    auto at = reinterpret_cast<std::uintptr_t>(buffer);
    // Only pages that lie wholly inside the buffer: its neighbours' are theirs.
    std::uintptr_t begin = std::max(given_, (at + page - 1) & ~(page - 1));
    std::uintptr_t end = (at + bytes) & ~(page - 1);
    // Sixteen pages or more a call, which leaves small columns alone.
    if (end < begin + 16 * page) return;
    // Failure only leaves the pages where they are.
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    given_ = end;
  }

 private:
  std::uintptr_t given_ = 0;
};

// A run of whole pages to give back.
struct page_run {
  std::uintptr_t begin, end;
};

// Of the bytes [begin, end) of `buffer`, which no chunk reads any more, adds
// the whole pages that meet [near_begin, near_end), the bytes of the chunk
// just formed: the pages that it was the last to read.
void add_pages_near(std::vector<page_run>& pages, const void* buffer, std::size_t begin,
                    std::size_t end, std::size_t near_begin, std::size_t near_end) {
  const std::uintptr_t page = page_bytes();
  auto at = reinterpret_cast<std::uintptr_t>(buffer);
  std::uintptr_t from =
      std::max((at + begin + page - 1) & ~(page - 1), (at + near_begin) & ~(page - 1));
  std::uintptr_t to = std::min((at + end) & ~(page - 1), (at + near_end + page - 1) & ~(page - 1));
  if (to > from) pages.push_back({from, to});
}

// Rows go out in tiles of this many: see format_rows.
constexpr std::size_t tile_rows = 16;

// What the row loop needs of a column, unpacked once.
struct cell_source {
  kind type;
  action act;
  std::size_t original = 0;    // for real_copy: the column copied
  bool may_give_back = false;  // the written cells' memory may go back
  const std::int64_t* integers;
  const double* reals;
  const std::uint8_t* booleans;
  const text_cells* texts;

  explicit cell_source(const column* column) : cell_source(*column) {}
  explicit cell_source(const column& c)
      : type(c.type),
        act(action_of(c)),
        integers(c.integers().data()),
        reals(c.reals().data()),
        booleans(c.booleans().data()),
        texts(&c.texts()) {}

  static action action_of(const column& c) {
    switch (c.type) {
      case kind::integer:
        return action::integer;
      case kind::real:
        return action::real;
      case kind::boolean:
      case kind::boolean_or_missing:
        return action::boolean;
      case kind::text:
        break;
    }
    return c.texts().is_constant() && c.texts().at(0).empty() ? action::nothing : action::text;
  }

  // Copies the values of rows [first, first + n) to `to`, one word each
  // (texts are read in place, by row).
  void load(std::uint64_t* to, std::size_t first, std::size_t n) const {
    // A whole tile is copied at a size known here, by a few vector moves,
    // where a size known only at run time makes a slow string move.
    if (n == tile_rows) [[likely]]
      load_some(to, first, std::integral_constant<std::size_t, tile_rows>{});
    else
      load_some(to, first, n);
  }

  // Gives back the memory of cells [0, rows), which are not read again.
  void give_back(std::size_t rows) {
    if (!may_give_back) return;
    switch (type) {
      case kind::integer:
        spent[0].give_back(integers, rows * sizeof(std::int64_t));
        break;
      case kind::real:
        spent[0].give_back(reals, rows * sizeof(double));
        break;
      case kind::boolean:
      case kind::boolean_or_missing:
        spent[0].give_back(booleans, rows);
        break;
      case kind::text: {
        text_cells::storage below = texts->storage_below(rows);
        spent[0].give_back(below.ends.data(), below.ends.size_bytes());
        spent[1].give_back(below.bytes.data(), below.bytes.size());
        break;
      }
    }
  }

  spent_prefix spent[2];

  // Of a column of `rows` cells, whose rows [run_first, run_last) no chunk
  // reads any more, adds the pages that the rows [first, last) among them,
  // formed last, were the last to read. A column of fewer than sixteen pages is
  // left alone, as by give_back. A text column's ends are read here, which
  // chunks give back too: only while none can give back these (see
  // formed_chunks).
  void add_chunk_pages(std::vector<page_run>& pages, std::size_t rows, std::size_t run_first,
                       std::size_t run_last, std::size_t first, std::size_t last) const {
    if (!may_give_back) return;
    auto cells = [&](const void* buffer, std::size_t width) {
      if (rows * width < 16 * page_bytes()) return;
      add_pages_near(pages, buffer, run_first * width, run_last * width, first * width,
                     last * width);
    };
    switch (type) {
      case kind::integer:
        cells(integers, sizeof(std::int64_t));
        break;
      case kind::real:
        cells(reals, sizeof(double));
        break;
      case kind::boolean:
      case kind::boolean_or_missing:
        cells(booleans, 1);
        break;
      case kind::text: {
        if (texts->is_constant()) break;
        text_cells::storage all = texts->storage_below(rows);
        // Cell r spans from the end of cell r - 1 to its own: the end of a
        // run's last cell is the start of the next chunk's first.
        constexpr std::size_t end_width = sizeof(std::uint64_t);
        if (rows * end_width >= 16 * page_bytes()) {
          add_pages_near(pages, all.ends.data(), run_first * end_width, (run_last - 1) * end_width,
                         (first == 0 ? 0 : first - 1) * end_width, last * end_width);
        }
        auto start = [&](std::size_t r) { return texts->storage_below(r).bytes.size(); };
        if (all.bytes.size() >= 16 * page_bytes()) {
          add_pages_near(pages, all.bytes.data(), start(run_first), start(run_last), start(first),
                         start(last));
        }
        break;
      }
    }
  }

 private:
  template <typename Count>
  void load_some(std::uint64_t* to, std::size_t first, Count n) const {
    switch (type) {
      case kind::integer:
        std::memcpy(to, integers + first, n * sizeof(std::uint64_t));
        break;
      case kind::real:
        std::memcpy(to, reals + first, n * sizeof(std::uint64_t));
        break;
      case kind::boolean:
      case kind::boolean_or_missing:
        for (std::size_t i = 0; i < n; ++i)
          to[i] = booleans[first + i];
        break;
      case kind::text:
        break;
    }
  }
};

// Output formed in one large block and handed to `flush` whenever it fills;
// cells are written straight into it.
template <typename Flush>
class block_writer {
 public:
  block_writer(std::size_t block, Flush flush)
      : bytes_(std::make_unique_for_overwrite<char[]>(block)),
        size_(block),
        flush_(flush),
        long_text_(std::max<std::size_t>(block / 4, 1)) {}

  // Room for `n` more bytes at the returned cursor.
  char* room(char* cursor, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cursor) >= n) [[likely]]
      return cursor;
    return flush_for(cursor, n);
  }
  char* begin() { return bytes_.get(); }
  // Counts the blocks handed out, so that a position recorded in the block
  // is known to be still there.
  std::size_t flushes() const { return flushes_; }
  std::size_t offset(const char* cursor) const {
    return static_cast<std::size_t>(cursor - bytes_.get());
  }
  const char* at(std::size_t offset) const { return bytes_.get() + offset; }
  void finish(char* cursor) {
    flush_(std::string_view(bytes_.get(), static_cast<std::size_t>(cursor - bytes_.get())));
  }

  char* text(char* out, std::string_view text) {
    if (text.size() < long_text_) [[likely]]
      return write_field(room(out, 2 * text.size() + 2), text);
    return write_long_text(out, text);
  }

 private:
  [[gnu::noinline]] char* flush_for(char* cursor, std::size_t n) {
    flush_(std::string_view(bytes_.get(), static_cast<std::size_t>(cursor - bytes_.get())));
    ++flushes_;
    // What was in the block is written: a larger one need not keep it.
    if (size_ < n) {
      bytes_ = std::make_unique_for_overwrite<char[]>(n);
      size_ = n;
    }
    end_ = bytes_.get() + size_;
    return bytes_.get();
  }

  // A text too long to copy whole goes through the block in pieces, so
  // that a huge field (a header name of hundreds of megabytes) does not
  // grow the block to twice its size.
  [[gnu::noinline]] char* write_long_text(char* out, std::string_view text) {
    bool quoted = needs_quotes(text);
    if (quoted) {
      out = room(out, 1);
      *out++ = '"';
    }
    while (!text.empty()) {
      std::string_view piece = text.substr(0, long_text_);
      out = room(out, 2 * piece.size());
      if (quoted) {
        out = write_doubling_quotes(out, piece);
      } else {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
      }
      text.remove_prefix(piece.size());
    }
    if (quoted) {
      out = room(out, 1);
      *out++ = '"';
    }
    return out;
  }

  // Not cleared first: a small master touches only the pages it fills.
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  char* end_ = bytes_.get() + size_;
  Flush flush_;
  std::size_t long_text_;  // texts of this size or more go in pieces
  std::size_t flushes_ = 0;
};

// The cell sources of a table's columns, the key first, settled once for all
// its rows. With `consume`, those whose cells the table alone holds may give
// them back.
std::vector<cell_source> sources_of(const table& t, bool consume, std::size_t threads = 1) {
  std::vector<const column*> columns{&*t.key()};
  for (const column& c : t.columns())
    columns.push_back(&c);
  std::vector<cell_source> sources(columns.begin(), columns.end());
  if (consume) {
    // Cells held outside the table as well are read again there: only
    // those that the table alone holds are given back.
    std::unordered_map<const void*, long> holders_here;
    for (const column* c : columns)
      ++holders_here[c->cells_address()];
    for (std::size_t c = 0; c < columns.size(); ++c) {
      sources[c].may_give_back =
          holders_here[columns[c]->cells_address()] == columns[c]->cell_holders();
    }
  }
  // A column that repeats an earlier one copies that column's text of the
  // row from the block rather than formatting the same real again.
  std::vector<std::size_t> copy_of = find_copies(columns, threads);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (copy_of[c] == no_column) continue;
    sources[c].act = action::real_copy;
    sources[c].original = copy_of[c];
    sources[copy_of[c]].act = action::real_kept;
  }
  return sources;
}

template <typename Flush>
char* write_header(block_writer<Flush>& w, char* out, const table& t) {
  out = w.text(out, t.key()->name);
  for (const column& c : t.columns()) {
    out = w.room(out, 1);
    *out++ = ',';
    out = w.text(out, c.name);
  }
  out = w.room(out, 1);
  *out++ = '\n';
  return out;
}

// Forms the file text of rows [first_row, last_row) of `t`, after its header
// if `header` is set, block by block, handing each to `flush`; `plan` holds
// the cell sources of its columns. With `consume`, the memory of cells
// already written is given back as the rows go out, and `t` is left fit only
// to be destroyed: the page cache that takes the file can then reuse memory
// still warm (bench/README.md says why that matters).
template <typename Flush>
void format_rows(const table& t, const std::vector<cell_source>& plan, std::size_t first_row,
                 std::size_t last_row, std::size_t block, Flush flush, bool consume, bool header) {
  block_writer<Flush> w(block, flush);
  char* out = w.begin();
  if (header) out = write_header(w, out, t);
  // A copy of the function's own, which the compiler knows no cell written
  // can change: the row loop then keeps what it needs of it in registers.
  std::vector<cell_source> sources = plan;
  struct written_cell {
    std::size_t flushes, begin, end;
  };
  std::vector<written_cell> written(sources.size());
  // Writes one cell at `at`, which has room for max_real_chars bytes:
  // enough for any cell but a text, which makes its own room.
  auto write_cell = [&](char* at, std::size_t c, std::uint64_t word, std::size_t row) {
    const cell_source& source = sources[c];
    switch (source.act) {
      case action::nothing:
        return at;
      case action::integer: {
        // Counts and flags are mostly one digit.
        auto v = std::bit_cast<std::int64_t>(word);
        if (static_cast<std::uint64_t>(v) < 10) {
          *at = static_cast<char>('0' + v);
          return at + 1;
        }
        return std::to_chars(at, at + 24, v).ptr;
      }
      case action::real:
        return format_real(at, std::bit_cast<double>(word));
      case action::real_kept: {
        written_cell& cell = written[c];
        cell.flushes = w.flushes();
        cell.begin = w.offset(at);
        at = format_real(at, std::bit_cast<double>(word));
        cell.end = w.offset(at);
        return at;
      }
      case action::real_copy: {
        // Unless a block went at since, the text is still in this one.
        const written_cell& from = written[source.original];
        if (w.flushes() != from.flushes) return format_real(at, std::bit_cast<double>(word));
        // A fixed 32 bytes, through registers: the texts are shorter, both
        // ends lie in the block (the cell has max_real_chars of room), and
        // the source may run into the destination.
        static_assert(max_real_chars >= 32);
        assert(from.end - from.begin <= 24);
        char text[32];
        std::memcpy(text, w.at(from.begin), sizeof text);
        std::memcpy(at, text, sizeof text);
        return at + (from.end - from.begin);
      }
      case action::boolean: {
        std::uint8_t b = static_cast<std::uint8_t>(word);
        if (b == missing_boolean) return at;
        std::memcpy(at, b != 0 ? "True" : "False", b != 0 ? 4 : 5);
        return at + (b != 0 ? 4 : 5);
      }
      case action::text:
        if (source.texts->missing(row)) return at;
        return w.text(at, source.texts->at(row));
    }
    return at;
  };
  // Rows go out in tiles: each column's cells for a tile are first copied
  // side by side, so that a master of thousands of columns touches each
  // column's memory once a tile rather than once a row.
  std::vector<std::uint64_t> tile(sources.size() * tile_rows);
  std::size_t given_at_flush = 0;
  for (std::size_t first = first_row; first < last_row; first += tile_rows) {
    std::size_t n = std::min(tile_rows, last_row - first);
    for (std::size_t c = 0; c < sources.size(); ++c) {
      sources[c].load(tile.data() + c * tile_rows, first, n);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t* words = tile.data() + i;
      out = write_cell(w.room(out, max_real_chars), 0, words[0], first + i);
      for (std::size_t c = 1; c < sources.size(); ++c) {
        // One check makes room for the comma and the cell.
        out = w.room(out, 1 + max_real_chars);
        *out++ = ',';
        out = write_cell(out, c, words[c * tile_rows], first + i);
      }
      out = w.room(out, 1);
      *out++ = '\n';
    }
    // Once a block, so that each call has whole pages to give.
    if (consume && w.flushes() != given_at_flush) {
      given_at_flush = w.flushes();
      for (cell_source& source : sources)
        source.give_back(first + n);
    }
  }
  w.finish(out);
}

// The bytes of text a row of `t` takes, on average over a few rows spread
// over its rows, formed only to be counted.
std::size_t text_per_row(const table& t, const std::vector<cell_source>& sources) {
  std::size_t bytes = 0;
  auto count = [&bytes](std::string_view text) { bytes += text.size(); };
  // Rows of thousands of columns are sampled a row a place, not a tile,
  // and at fewer places: the count is formed on one thread, before the
  // others start (a master of 8,000 columns took 57 ms to count in tiles,
  // and 12 ms a row at nine places).
  format_rows(t, sources, 0, 1, 1 << 12, count, false, false);
  constexpr std::size_t sample_bytes = std::size_t{64} << 10;
  std::size_t first_row = std::max<std::size_t>(bytes, 1);
  std::size_t each = std::clamp<std::size_t>(sample_bytes / first_row, 1, tile_rows);
  std::size_t samples = std::clamp<std::size_t>(8 * sample_bytes / (first_row * each), 1, 8);
  std::size_t sampled = 1;
  for (std::size_t i = 0; i < samples; ++i) {
    std::size_t first = std::max<std::size_t>(t.rows() / samples * i, 1);
    std::size_t last = std::min(t.rows(), first + each);
    if (first >= last) continue;
    format_rows(t, sources, first, last, 1 << 12, count, false, false);
    sampled += last - first;
  }
  return std::max<std::size_t>(bytes / sampled, 1);
}

// Rows a chunk for about `target` bytes of text at `row_bytes` a row: whole
// tiles, unless rows are so wide that a tile would pass the target.
std::size_t rows_for_text(std::size_t row_bytes, std::size_t target) {
  std::size_t rows = target / row_bytes;
  return rows >= tile_rows ? rows / tile_rows * tile_rows : std::max<std::size_t>(rows, 1);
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

// Forms the rows of `t` in chunks of `chunk_rows` on `threads` workers, each
// into a buffer of its own, and hands the buffers to `put` in order. Each
// group of chunks, once formed, gives back the pages of cells that it was
// the last to read, which leaves `t` fit only to be destroyed.
template <typename Put>
void write_chunks(const table& t, const std::vector<cell_source>& sources, std::size_t chunk_rows,
                  std::size_t block, std::size_t threads, Put& put) {
  const std::size_t rows = t.rows();
  std::size_t count = (rows + chunk_rows - 1) / chunk_rows;
  formed_chunks formed(count, chunks_a_group);
  // Buffers written are formed into again, so that their pages stay warm.
  std::mutex spare_mutex;
  std::vector<std::string> spare;
  // A chunk's cells go through a block of their own, kept small enough to
  // stay in the processor's cache.
  block = std::min<std::size_t>(block, 1 << 16);
  auto form = [&](std::size_t k) {
    std::string text;
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        text = std::move(spare.back());
        spare.pop_back();
      }
    }
    std::size_t first = k * chunk_rows;
    std::size_t last = std::min(rows, first + chunk_rows);
    auto append = [&text](std::string_view part) { text.append(part); };
    format_rows(t, sources, first, last, block, append, false, false);
    std::vector<page_run> pages;
    formed.mark(k, [&](std::size_t run_first, std::size_t run_end, std::size_t near_first,
                       std::size_t near_end) {
      auto row = [&](std::size_t chunk) { return std::min(rows, chunk * chunk_rows); };
      for (const cell_source& source : sources) {
        source.add_chunk_pages(pages, rows, row(run_first), row(run_end), row(near_first),
                               row(near_end));
      }
    });
    // Failure only leaves the pages where they are.
    for (page_run p : pages)
      ::madvise(reinterpret_cast<void*>(p.begin), p.end - p.begin, MADV_DONTNEED);
    return text;
  };
  auto take = [&](std::size_t, std::string& text) {
    put(std::string_view(text));
    text.clear();
    std::lock_guard lock(spare_mutex);
    spare.push_back(std::move(text));
  };
  // As many formed as there are workers: more measured no quicker, and
  // each holds about a MiB (many-2000: 116 to 102 MB at 15 threads).
  in_order<std::string>(count, threads, threads, form, take);
}

}  // namespace

std::string format_table(const table& t, std::size_t block) {
  return form_piece(t, true, block);
}

std::string form_piece(const table& piece, bool header, std::size_t block) {
  std::string out;
  auto append = [&out](std::string_view text) { out.append(text); };
  format_rows(piece, sources_of(piece, false), 0, piece.rows(), block, append, false, header);
  return out;
}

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
    : file_(std::make_unique<output_file>(path)), block_(block), threads_(threads) {}

piece_writer::piece_writer(int fd, std::string name, std::size_t block, std::size_t threads)
    : fd_(fd), name_(std::move(name)), block_(block), threads_(threads) {}

piece_writer::~piece_writer() = default;

void piece_writer::put(std::string_view data) {
  if (file_) {
    // What threads formed goes out in a call a chunk.
    file_->write(data, threads_ > 1);
  } else {
    write_to(fd_, name_, data);
  }
}

void piece_writer::write(table&& piece) {
  table owned = std::move(piece);
  auto flush = [this](std::string_view data) { put(data); };
  std::vector<cell_source> sources = sources_of(owned, true, threads_);
  std::size_t rows = owned.rows();
  // A piece too small for two chunks is written as on one thread.
  std::size_t chunk_rows = rows;
  std::size_t row_bytes = 0;
  if (threads_ > 1 && rows > 0) {
    row_bytes = text_per_row(owned, sources);
    chunk_rows = chunk_rows_ != 0 ? chunk_rows_ : rows_for_text(row_bytes, 1 << 20);
  }
  if (rows <= chunk_rows) {
    format_rows(owned, sources, 0, rows, block_, flush, true, !header_written_);
  } else {
    if (!header_written_) format_rows(owned, sources, 0, 0, block_, flush, false, true);
    // A little over the estimate, so that most masters find all their
    // blocks set aside.
    if (file_) file_->reserve(static_cast<std::uint64_t>(rows) * (row_bytes + row_bytes / 32));
    write_chunks(owned, sources, chunk_rows, block_, threads_, flush);
    // Thousands of columns are freed on the threads too (a master of 8,000
    // columns: 20-24 ms on one, 14-18 ms so).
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

void piece_writer::reserve(std::uint64_t bytes) {
  if (file_) file_->reserve(bytes);
}

void piece_writer::finish() {
  if (file_) file_->commit();
}

}  // namespace quenlay
