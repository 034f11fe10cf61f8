// Reading a run file into a typed table.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "table/input.h"
#include "table/table.h"

namespace quenlay {

// Which columns to type and keep; the others are still split and checked.
// A required column that the header lacks fails at once, before any row is
// read.
struct column_selection {
  bool all = true;
  std::vector<std::string> names;     // exact names, when !all
  std::vector<std::string> required;  // exact names

  static column_selection only(std::vector<std::string> names) {
    return {false, std::move(names), {}};
  }
  bool wants(std::string_view name) const;
};

// Called with the number of fields that label each row, as soon as the
// first data row shows that rows are labelled; it throws to refuse a width,
// so that a run that cannot be used stops before its rows are typed.
using label_check = void (*)(std::size_t fields, const std::string& path);

// Asks the reader for the first row whose field in column `name` is not
// that row's number in any form ("7", "7.0" or "+7" in row 7), as a run's
// "ID" is not when its rows are out of node order. Labelled rows are not
// numbered, and are not checked.
struct row_number_check {
  std::string name;
  bool found = false;
  std::size_t row = 0;   // when found
  std::string field;     // that row's field, unquoted
  bool missing = false;  // the field is a missing-value marker or absent
};

// Reads the run file at `path` (as typed: compressed endings and a leading
// "~" are understood) into a table of the selected columns, in header order.
// `buffer` holds the file's bytes while it is read; passing the same one for
// every run spares allocating and touching new memory each time.
table read_table(const std::string& path, const column_selection& keep, byte_buffer& buffer,
                 label_check check_labels = nullptr, row_number_check* numbers = nullptr);
table read_table(const std::string& path, const column_selection& keep = {});

// The same for bytes already in memory; `path` names them in diagnostics.
table parse_table(std::string_view data, const std::string& path, const column_selection& keep = {},
                  label_check check_labels = nullptr, row_number_check* numbers = nullptr);

// How far the reader has come in the run it is reading, in bytes, for a
// progress line drawn by another thread; updated every few thousand rows.
std::size_t bytes_scanned_in_run();

// Column names from header fields: "Unnamed: i" for an empty one, and the
// first free ".1", ".2", ... form for a repeat, never one the header holds.
std::vector<std::string> name_columns(std::span<const std::string_view> header);

}  // namespace quenlay
