// A run's header: which columns to keep, their names, and what the first
// data row tells of the rows (their labels, their width, its own size).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "table/row_numbers.h"
#include "table/scanner.h"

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

// Column names from header fields: "Unnamed: i" for an empty one, and the
// first free ".1", ".2", ... form for a repeat, never one the header holds.
std::vector<std::string> name_columns(std::span<const std::string_view> header);

// A run's header and its first data row, read by every reader alike. Names
// are views of the data or of `made`; the scanner is left on the first data
// row when there is one.
struct run_header {
  std::deque<std::string> made;  // names not in the data
  std::vector<std::string_view> names;
  std::vector<std::size_t> positions;  // of the kept columns, in header order
  std::size_t rows_start = 0;          // offset just past the header
  bool has_rows = false;               // whether there is a first data row
  std::size_t first_fields = 0;        // its fields
  std::size_t first_row_bytes = 1;     // its bytes, at least 1
  std::size_t label_fields = 0;        // leading fields that label every row
  std::size_t expected = 0;            // fields a row may have
  // Where the field named as the row-number check asks lies, in rows that
  // are numbered (not labelled).
  std::optional<std::size_t> number_field;

  // Room for the rows that `bytes` seem to hold as the first row tells them,
  // with a sixteenth more; none when that row is short, which would inflate
  // the guess past eight bytes a file byte.
  std::size_t room_for(std::size_t bytes) const;
};

// Reads the header from `records` (which reads `data`) and the first data
// row: no header line, and a required column that it lacks, fail; with
// `check_labels`, so does a width of labels that it refuses. `numbers`, when
// given, names the column whose position number_field gives, and gets what
// it asks of the header and of `data`'s end.
run_header read_run_header(scanner& records, std::string_view data, const std::string& path,
                           const column_selection& keep, label_check check_labels = nullptr,
                           row_number_check* numbers = nullptr);

}  // namespace quenlay
