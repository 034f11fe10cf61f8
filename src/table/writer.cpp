#include "table/writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "error.h"
#include "table/output_file.h"
#include "table/real_copies.h"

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

// The leading part of a buffer that is spent, given back to the system in
// runs of whole pages; reading it again would give zeros.
class spent_prefix {
 public:
  void give_back(const void* buffer, std::size_t bytes) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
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

// Rows go out in tiles of this many: see format_into.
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
      : bytes_(block), flush_(flush), long_text_(std::max<std::size_t>(block / 4, 1)) {}

  // Room for `n` more bytes at the returned cursor.
  char* room(char* cursor, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cursor) >= n) [[likely]]
      return cursor;
    return flush_for(cursor, n);
  }
  char* begin() { return bytes_.data(); }
  // Counts the blocks handed out, so that a position recorded in the block
  // is known to be still there.
  std::size_t flushes() const { return flushes_; }
  std::size_t offset(const char* cursor) const {
    return static_cast<std::size_t>(cursor - bytes_.data());
  }
  const char* at(std::size_t offset) const { return bytes_.data() + offset; }
  void finish(char* cursor) {
    flush_(std::string_view(bytes_.data(), static_cast<std::size_t>(cursor - bytes_.data())));
  }

  char* text(char* out, std::string_view text) {
    if (text.size() < long_text_) [[likely]]
      return write_field(room(out, 2 * text.size() + 2), text);
    return write_long_text(out, text);
  }

 private:
  [[gnu::noinline]] char* flush_for(char* cursor, std::size_t n) {
    flush_(std::string_view(bytes_.data(), static_cast<std::size_t>(cursor - bytes_.data())));
    ++flushes_;
    if (bytes_.size() < n) bytes_.resize(n);
    end_ = bytes_.data() + bytes_.size();
    return bytes_.data();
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

  std::vector<char> bytes_;
  char* end_ = bytes_.data() + bytes_.size();
  Flush flush_;
  std::size_t long_text_;  // texts of this size or more go in pieces
  std::size_t flushes_ = 0;
};

// Forms the file text of `t` block by block, handing each to `flush`. With
// `consume`, the memory of cells already written is given back as the rows
// go out, and `t` is left fit only to be destroyed: the page cache that takes
// the file can then reuse memory still warm (bench/README.md says why that
// matters).
template <typename Flush>
void format_into(const table& t, std::size_t block, Flush flush, bool consume, bool header = true) {
  block_writer<Flush> w(block, flush);
  const column& key = *t.key();
  char* out = w.begin();
  if (header) {
    out = w.text(out, key.name);
    for (const column& c : t.columns()) {
      out = w.room(out, 1);
      *out++ = ',';
      out = w.text(out, c.name);
    }
    out = w.room(out, 1);
    *out++ = '\n';
  }
  std::vector<const column*> columns{&key};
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
  std::vector<std::size_t> copy_of = find_copies(columns);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (copy_of[c] == no_column) continue;
    sources[c].act = action::real_copy;
    sources[c].original = copy_of[c];
    sources[copy_of[c]].act = action::real_kept;
  }
  struct written_cell {
    std::size_t flushes, begin, end;
  };
  std::vector<written_cell> written(columns.size());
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
  for (std::size_t first = 0; first < t.rows(); first += tile_rows) {
    std::size_t n = std::min(tile_rows, t.rows() - first);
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

}  // namespace

std::string format_table(const table& t, std::size_t block) {
  std::string out;
  format_into(
      t, block, [&](std::string_view text) { out.append(text); }, false);
  return out;
}

void write_table(table&& t, const std::string& path, std::size_t block) {
  piece_writer out(path, block);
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

piece_writer::piece_writer(const std::string& path, std::size_t block)
    : file_(std::make_unique<output_file>(path)), block_(block) {}

piece_writer::piece_writer(int fd, std::string name, std::size_t block)
    : fd_(fd), name_(std::move(name)), block_(block) {}

piece_writer::~piece_writer() = default;

void piece_writer::write(table&& piece) {
  table owned = std::move(piece);
  auto flush = [&](std::string_view data) {
    if (file_) {
      file_->write(data);
    } else {
      write_to(fd_, name_, data);
    }
  };
  format_into(owned, block_, flush, true, !header_written_);
  header_written_ = true;
}

void piece_writer::finish() {
  if (file_) file_->commit();
}

}  // namespace quenlay
