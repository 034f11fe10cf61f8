// A first pass over a run that keeps none of its cells: its rows counted and
// marked, the kinds of its kept columns, and the row-number check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "table/field.h"
#include "table/header.h"
#include "table/input.h"
#include "table/row_numbers.h"

namespace quenlay {

// The least a range of rows read on its own holds.
inline constexpr std::size_t rows_range_bytes = std::size_t{4} << 20;

// What a first pass over a run finds, keeping none of its cells: enough to
// read it afterwards a few rows at a time, every piece typed as the whole.
struct run_survey {
  // Rows are marked every mark_rows, so that a piece can be read from the
  // mark before it: at most mark_rows - 1 rows are passed over to reach it.
  static constexpr std::size_t mark_rows = 128;
  struct mark {
    std::size_t row;
    std::size_t offset;  // where the row begins
  };

  std::vector<std::string> names;  // of the kept columns, in header order
  std::vector<settled> kinds;      // theirs
  std::size_t rows = 0;
  std::size_t label_fields = 0;  // leading fields that label every row; 0: rows are numbered
  // Every mark_rows-th row of the run, or of each range of rows that it
  // was counted in, in order; the first row among them.
  std::vector<mark> marks;

  // The last mark at or before `row` (there is one once the run has rows).
  mark mark_before(std::size_t row) const;
  // The offset of the first mark at or after `row`; the most there is
  // when none is.
  std::size_t offset_after(std::size_t row) const;
};

// Surveys the run in `data` as parse_table would read it, failing as it
// would; `numbers` as for parse_table.
// With `pages`, the buffer that holds `data`, pages behind the survey are
// given back as it goes. Without `find_kinds`, the rows are only counted,
// marked and checked against `numbers`, and `kinds` is left empty for a
// guess (piece_source).
run_survey survey_table(std::string_view data, const std::string& path,
                        const column_selection& keep, row_number_check* numbers = nullptr,
                        byte_buffer* pages = nullptr, bool find_kinds = true);

// survey_table without kinds, on up to `threads` threads: a run of two
// ranges of `range_bytes` or more is counted in ranges at once, which
// gives the same count and row-number check, marked from each range's
// start. Any failure is found by counting in order, and so is its line.
run_survey count_rows(std::string_view data, const std::string& path, const column_selection& keep,
                      row_number_check* numbers, byte_buffer* pages, std::size_t threads,
                      std::size_t range_bytes = rows_range_bytes);

}  // namespace quenlay
