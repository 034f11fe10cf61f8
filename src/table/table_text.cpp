#include "table/table_text.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "table/block_writer.h"
#include "table/pages.h"
#include "table/real_copies.h"
#include "table/real_text.h"
#include "table/writer.h"

namespace quenlay {

using text_detail::block_writer;
using text_detail::write_field;

void append_field(std::string& out, std::string_view text) {
  std::size_t used = out.size();
  out.resize(used + 2 * text.size() + 2);
  out.resize(static_cast<std::size_t>(write_field(out.data() + used, text) - out.data()));
}

void spent_prefix::give_back(const void* buffer, std::size_t bytes) {
  auto at = reinterpret_cast<std::uintptr_t>(buffer);
  // Only pages that lie wholly inside the buffer: its neighbours' are theirs.
  std::uintptr_t begin = std::max(given_, page_ceil(at));
  std::uintptr_t end = page_floor(at + bytes);
  // Sixteen pages or more a call, which leaves small columns alone.
  if (end < begin + 16 * page_size()) return;
  give_back_pages(reinterpret_cast<const void*>(begin), end - begin);
  given_ = end;
}

void cell_source::give_back(std::size_t rows) {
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

namespace {

char* write_header(block_writer& w, char* out, const table& t) {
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

}  // namespace

std::vector<cell_source> sources_of(const table& t, bool consume, std::size_t threads) {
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

void format_rows(const table& t, const std::vector<cell_source>& plan, std::size_t first_row,
                 std::size_t last_row, std::size_t block, const text_sink& flush, bool consume,
                 bool header) {
  block_writer w(block, flush);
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
      default:
        return text_detail::write_cell(w, at, source, word, row);
    }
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

namespace {

// The text columns' own bytes in rows [first, last), quotes aside.
class text_cell_bytes {
 public:
  explicit text_cell_bytes(const std::vector<cell_source>& sources) {
    for (const cell_source& source : sources) {
      if (source.act != action::text) continue;
      if (source.texts->is_constant())
        constant_ += source.texts->at(0).size();
      else
        columns_.push_back(source.texts);
    }
  }

  std::uint64_t operator()(std::size_t first, std::size_t last) const {
    std::uint64_t bytes = constant_ * (last - first);
    for (const text_cells* texts : columns_)
      bytes += texts->storage_below(last).bytes.size() - texts->storage_below(first).bytes.size();
    return bytes;
  }

 private:
  std::uint64_t constant_ = 0;
  std::vector<const text_cells*> columns_;
};

// The bytes a row of `rows` takes, as `form` forms it, beside its text
// cells' own, from a few rows spread over its rows: the lower median of the
// samples, so that one row of quotes doubled many times does not set it.
std::uint64_t bytes_beside_texts(std::size_t rows, const rows_former& form,
                                 const text_cell_bytes& texts) {
  std::uint64_t bytes = 0;
  auto count = [&bytes](std::string_view text) { bytes += text.size(); };
  std::vector<std::uint64_t> samples;
  auto sample = [&](std::size_t first, std::size_t last) {
    bytes = 0;
    form(first, last, 1 << 12, count, false, false);
    std::uint64_t beside = bytes - std::min<std::uint64_t>(bytes, texts(first, last));
    samples.push_back(beside / (last - first));
  };
  // Rows of thousands of columns are sampled a row a place, not a tile,
  // and at fewer places: the count is formed on one thread, before the
  // others start, and tiles of thousands of columns take long to count
  // (bench/README.md).
  sample(0, 1);
  constexpr std::size_t sample_bytes = std::size_t{64} << 10;
  std::size_t first_row = std::max<std::size_t>(bytes, 1);
  std::size_t each = std::clamp<std::size_t>(sample_bytes / first_row, 1, tile_rows);
  std::size_t places = std::clamp<std::size_t>(8 * sample_bytes / (first_row * each), 1, 8);
  for (std::size_t i = 0; i < places; ++i) {
    std::size_t first = std::max<std::size_t>(rows / places * i, 1);
    std::size_t last = std::min(rows, first + each);
    if (first < last) sample(first, last);
  }
  std::nth_element(samples.begin(), samples.begin() + (samples.size() - 1) / 2, samples.end());
  return std::max<std::uint64_t>(samples[(samples.size() - 1) / 2], 1);
}

}  // namespace

text_chunks chunks_of_text(const table& t, const std::vector<cell_source>& sources,
                           std::size_t target) {
  rows_former form = [&](std::size_t first, std::size_t last, std::size_t block,
                         const text_sink& flush, bool consume, bool header) {
    format_rows(t, sources, first, last, block, flush, consume, header);
  };
  return chunks_of_text(t.rows(), form, sources, target);
}

text_chunks chunks_of_text(std::size_t rows, const rows_former& form,
                           const std::vector<cell_source>& written, std::size_t target) {
  text_chunks chunks;
  if (rows == 0) return chunks;
  text_cell_bytes texts(written);
  std::uint64_t beside = bytes_beside_texts(rows, form, texts);
  chunks.bytes = beside * rows + texts(0, rows);
  std::uint64_t row_bytes = std::max<std::uint64_t>(chunks.bytes / rows, 1);
  // Whole tiles, unless rows are so wide that a tile would pass the target.
  std::uint64_t step = target / row_bytes;
  step = step >= tile_rows ? step / tile_rows * tile_rows : std::max<std::uint64_t>(step, 1);
  for (std::size_t first = 0; first < rows;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(step, rows - first));
    // A chunk with rows of long texts is halved until it holds about the
    // target, so that those rows alone make chunks of fewer rows.
    while (n > 1 && beside * n + texts(first, first + n) > 2 * std::uint64_t{target}) {
      std::size_t half = n / 2;
      n = half >= tile_rows ? half / tile_rows * tile_rows : half;
    }
    first += n;
    chunks.ends.push_back(first);
  }
  return chunks;
}

std::uint64_t text_bound(const table& t, const std::vector<cell_source>& sources) {
  return text_bound(t.rows(), sources);
}

std::uint64_t text_bound(std::uint64_t rows, const std::vector<cell_source>& sources) {
  std::uint64_t bound = 0;
  for (const cell_source& source : sources) {
    // Each cell with the comma or line end after it.
    switch (source.type) {
      case kind::integer:
        bound += rows * (std::numeric_limits<std::int64_t>::digits10 + 3);
        break;
      case kind::real:
        bound += rows * (max_real_chars + 1);
        break;
      case kind::boolean:
      case kind::boolean_or_missing:
        bound += rows * (sizeof "False");
        break;
      case kind::text: {
        // Quoted, with every byte a doubled quote at worst.
        std::uint64_t bytes = source.texts->is_constant()
                                  ? source.texts->at(0).size() * rows
                                  : source.texts->storage_below(rows).bytes.size();
        bound += 2 * bytes + 3 * rows;
        break;
      }
    }
  }
  return bound;
}

std::string format_table(const table& t, std::size_t block) {
  std::string text;
  form_piece(t, true, text, block);
  return text;
}

void form_piece(const table& piece, bool header, std::string& text, std::size_t block) {
  // Room for the header at once: grown by doubling, long names would cost
  // more than twice their bytes.
  if (header) {
    std::size_t names = 0;
    for (const column& c : piece.columns())
      names += c.name.size() + 1;
    text.reserve(text.size() + names + block);
  }
  auto append = [&text](std::string_view part) { text.append(part); };
  format_rows(piece, sources_of(piece, false), 0, piece.rows(), block, append, false, header);
}

}  // namespace quenlay
