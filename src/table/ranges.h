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

// What parse_table gives, its table or its failure, read on up to `threads`
// threads: in ranges of rows of at least `range_bytes` where the run holds
// two, in order otherwise. A range guessed to begin inside a quoted field is
// read again from where the range before it ended, and any failure is found
// by reading in order, so that its line is the one parse_table names.
table parse_table_on(std::string_view data, const std::string& path, const column_selection& keep,
                     label_check check_labels, row_number_check* numbers, byte_buffer* pages,
                     std::size_t threads, std::size_t range_bytes = rows_range_bytes);

// The rows of the run in `data` counted, marked and checked against
// `numbers` in ranges on up to `threads` threads, as count_rows does;
// nothing where the run is better counted in order: too small, without
// rows, labelled, failing or cut in fewer than two.
std::optional<run_survey> count_in_ranges(std::string_view data, const std::string& path,
                                          const column_selection& keep, row_number_check* numbers,
                                          byte_buffer* pages, std::size_t threads,
                                          std::size_t range_bytes);

}  // namespace quenlay
