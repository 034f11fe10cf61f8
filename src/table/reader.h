// Reading a run file into a typed table.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "table/field.h"
#include "table/input.h"
#include "table/scanner.h"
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

// The failure for a run too large for memory, naming it, as read_table
// reports std::bad_alloc.
[[noreturn]] void fail_out_of_memory(const std::string& path);

// The same for bytes already in memory; `path` names them in diagnostics.
// With `pages`, the buffer that holds `data`, the pages behind the reading
// are given back as it goes.
table parse_table(std::string_view data, const std::string& path, const column_selection& keep = {},
                  label_check check_labels = nullptr, row_number_check* numbers = nullptr,
                  byte_buffer* pages = nullptr);

// The table and the failure that parse_table gives, read on up to
// `threads` threads: ranges of rows, two a thread but none of less than
// `range_bytes`, are read apart, then joined. A range guessed to begin
// inside a quoted field is read again from where the range before it
// ended, and any failure is found by reading in order, so that its line is
// the one parse_table names.
inline constexpr std::size_t rows_range_bytes = std::size_t{4} << 20;
table parse_table_in_ranges(std::string_view data, const std::string& path,
                            const column_selection& keep, label_check check_labels,
                            row_number_check* numbers, std::size_t threads,
                            byte_buffer* pages = nullptr,
                            std::size_t range_bytes = rows_range_bytes);

// A run read as parse_table_in_ranges reads it, in steps that let the
// ranges of several runs share the threads: planned and cut on one thread,
// its ranges read on any, each by one, then finished on one.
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

// How far the reader has come in the run it is reading, in bytes, for a
// progress line drawn by another thread; updated every few thousand rows.
std::size_t bytes_scanned_in_run();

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
// guess (piece_reader::kinds).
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

// Reads pieces of rows of a surveyed run (with numbered rows), from any
// thread. The data must be what was surveyed: a run that reads otherwise
// fails with "the file changed while it was read".
class row_reader {
 public:
  row_reader(std::string_view data, std::string path, const column_selection& keep,
             run_survey survey);
  // Rows [first, first + rows), fewer at the end, as a table of the kept
  // columns.
  table read(std::size_t first, std::size_t rows) const;
  const run_survey& survey() const { return survey_; }

 private:
  [[noreturn]] void changed() const;

  std::string_view data_;
  std::string path_;
  run_survey survey_;
  std::deque<std::string> made_;
  std::vector<std::size_t> positions_;
  std::size_t expected_ = 0;  // fields a row may have
};

// Reads a run a piece of rows at a time in a single pass, without a survey:
// the first piece settles each column's kind, and every later piece is
// typed as it. Nothing is returned once the guess is shown wrong (a piece
// whose fields settle a column otherwise, labelled rows, a column that
// turns text after other values), and the run must then be surveyed. A
// malformed run throws; the failure to report is the survey's.
class piece_reader {
 public:
  // Reads the header; `numbers` as for parse_table, checked as the rows go.
  // With `pages`, the buffer that holds `data`, pages behind the reading
  // are given back as it goes.
  piece_reader(std::string_view data, std::string path, const column_selection& keep,
               row_number_check* numbers = nullptr, byte_buffer* pages = nullptr);
  ~piece_reader();
  // The bytes of the first row: for the size of a piece.
  std::size_t first_row_bytes() const { return first_row_bytes_; }
  // The next `rows` rows, fewer at the end.
  std::optional<table> next(std::size_t rows);
  // Whether every row has been read.
  bool at_end() const { return at_end_; }
  // The kinds that the first piece settled, once read.
  const std::vector<settled>& kinds() const { return kinds_; }
  // Whether next() returned nothing for the rows' labels.
  bool labelled() const { return labelled_; }

 private:
  struct numbering;

  std::string_view data_;
  std::string path_;
  byte_buffer* pages_;
  scanner records_;
  std::deque<std::string> made_;
  std::vector<std::string> names_;      // of the kept columns
  std::vector<std::size_t> positions_;  // theirs
  std::size_t expected_ = 0;
  std::size_t first_row_bytes_ = 1;
  std::vector<settled> kinds_;  // once the first piece is read
  std::unique_ptr<numbering> numbered_;
  std::size_t rows_ = 0;
  bool pending_ = false;  // a record read and not yet taken
  bool at_end_ = false;
  bool labelled_ = false;
};

// Column names from header fields: "Unnamed: i" for an empty one, and the
// first free ".1", ".2", ... form for a repeat, never one the header holds.
std::vector<std::string> name_columns(std::span<const std::string_view> header);

}  // namespace quenlay
