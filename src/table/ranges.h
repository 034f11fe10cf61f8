// Reading a run in ranges of rows on several threads, giving what reading
// it in order gives: its table and failure, or its count of rows.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "table/header.h"
#include "table/input.h"
#include "table/row_numbers.h"
#include "table/survey.h"
#include "table/table.h"

namespace quenlay {

// A run read in ranges of rows, in steps that let the ranges of several
// runs share the threads: planned and cut on one thread, its ranges read on
// any, each by one, then finished on one. It gives the table and the
// failure that parse_table gives: a range guessed to begin inside a quoted
// field is read again from where the range before it ended, and any failure
// is found by reading in order, so that its line is the one parse_table
// names.
class ranged_read {
 public:
  // Nothing when the run is better read in order: under two ranges of
  // `range_bytes`, without rows, or failing in its header or first row.
  static std::unique_ptr<ranged_read> plan(std::string_view data, const std::string& path,
                                           const column_selection& keep, label_check check_labels,
                                           row_number_check* numbers, byte_buffer* pages = nullptr,
                                           std::size_t range_bytes = rows_range_bytes);
  ~ranged_read();
  // Cuts the run into about `ranges` ranges, none under `range_bytes`; into
  // none if it cannot be cut in two, and finish then reads it in order.
  void cut(std::size_t ranges);
  std::size_t ranges() const;
  // Reads range r; different ranges may be read at once. A failure is kept
  // for finish.
  void read(std::size_t r);
  // Once every range is read: the table and failure of parse_table, its
  // columns joined on `threads` threads.
  table finish(std::size_t threads);

 private:
  struct state;
  explicit ranged_read(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

// The rows of the run in `data` counted, marked and checked against
// `numbers` in ranges on up to `threads` threads, as count_rows does;
// nothing where the run is better counted in order: too small, without
// rows, labelled, failing or cut in fewer than two.
std::optional<run_survey> count_in_ranges(std::string_view data, const std::string& path,
                                          const column_selection& keep, row_number_check* numbers,
                                          byte_buffer* pages, std::size_t threads,
                                          std::size_t range_bytes);

}  // namespace quenlay
