// Forming the text of a keyed table's rows, for the writer: each column's
// cells settled once into a source, then written row by row into blocks
// handed out as they fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "table/table.h"

namespace quenlay {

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
  void give_back(const void* buffer, std::size_t bytes);

 private:
  std::uintptr_t given_ = 0;
};

// Rows go out in tiles of this many: see format_rows.
inline constexpr std::size_t tile_rows = 16;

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
  void give_back(std::size_t rows);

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

// The cell sources of a table's columns, the key first, settled once for all
// its rows. With `consume`, those whose cells the table alone holds may give
// them back.
std::vector<cell_source> sources_of(const table& t, bool consume, std::size_t threads = 1);

// Takes each block of text formed.
using text_sink = std::function<void(std::string_view)>;

// Forms the file text of rows [first_row, last_row) of `t`, after its header
// if `header` is set, block by block, handing each to `flush`; `plan` holds
// the cell sources of its columns. With `consume`, the memory of cells
// already written is given back as the rows go out, and `t` is left fit only
// to be destroyed: the page cache that takes the file can then reuse memory
// still warm (bench/README.md says why that matters).
void format_rows(const table& t, const std::vector<cell_source>& plan, std::size_t first_row,
                 std::size_t last_row, std::size_t block, const text_sink& flush, bool consume,
                 bool header);

// How the rows of a table are cut into chunks of about `target` bytes of
// text: the end row of each chunk, and the text of all its rows, estimated.
struct text_chunks {
  std::vector<std::size_t> ends;
  std::uint64_t bytes = 0;
};

// Cuts the rows of `t` into chunks of about `target` bytes of text, and at
// most about twice that where the text cells hold that much: their bytes are
// counted exactly, the rest of a row is sampled from a few rows.
text_chunks chunks_of_text(const table& t, const std::vector<cell_source>& sources,
                           std::size_t target);

// Forms rows [first_row, last_row) of a table whose cell sources are
// settled, as format_rows forms them.
using rows_former =
    std::function<void(std::size_t first_row, std::size_t last_row, std::size_t block,
                       const text_sink& flush, bool consume, bool header)>;

// As chunks_of_text, for the `rows` rows of a table that `form` forms into
// text in which each row holds a cell of each of `written` (a source once
// for each time a row's text holds its cell).
text_chunks chunks_of_text(std::size_t rows, const rows_former& form,
                           const std::vector<cell_source>& written, std::size_t target);

// The most bytes that the rows of `t`, whose cell sources are `sources`, can
// take as text, header aside.
std::uint64_t text_bound(const table& t, const std::vector<cell_source>& sources);

// The most bytes that the cells of `written`, each with a comma or line end,
// can take in `rows` rows of text.
std::uint64_t text_bound(std::uint64_t rows, const std::vector<cell_source>& written);

}  // namespace quenlay
