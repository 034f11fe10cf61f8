// Reading a run file into a typed table: in order here; in ranges of rows
// on threads (ranges.h), surveyed (survey.h) and in pieces (piece_source.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "table/header.h"
#include "table/input.h"
#include "table/piece_source.h"
#include "table/ranges.h"
#include "table/row_numbers.h"
#include "table/survey.h"
#include "table/table.h"

namespace quenlay {

// The failure for a run too large for memory, naming it, as a reader
// reports std::bad_alloc.
[[noreturn]] void fail_out_of_memory(const std::string& path);

// Reads the run in `data` into a table of the selected columns, in header
// order; `path` names it in diagnostics. `numbers` is checked against the
// rows' numbers. With `pages`, the buffer that holds `data`, the pages
// behind the reading are given back as it goes.
table parse_table(std::string_view data, const std::string& path, const column_selection& keep = {},
                  label_check check_labels = nullptr, row_number_check* numbers = nullptr,
                  byte_buffer* pages = nullptr);

// How far the reader has come in the run it is reading, in bytes, for a
// progress line drawn by another thread; updated every few thousand rows.
std::size_t bytes_scanned_in_run();

}  // namespace quenlay
