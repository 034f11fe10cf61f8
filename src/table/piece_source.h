// Pieces of rows of one run whose rows are numbered, each a table of the
// kept columns typed as the kinds of the whole run: read in order on a
// guess of the kinds, at any row of a surveyed run, or cut from a run
// already read whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/field.h"
#include "table/file_window.h"
#include "table/header.h"
#include "table/input.h"
#include "table/row_numbers.h"
#include "table/survey.h"
#include "table/table.h"

namespace quenlay {

// What reading a piece came to: read, or not read because a field does not
// keep to the kinds (a guess shown wrong; with surveyed kinds, the caller
// reports a changed file), or because the rows are labelled (the first data
// row has more fields than the header; found on the first piece read in order).
enum class piece_outcome { read, other_kinds, labelled };

// Pieces of rows of one run whose rows are numbered, each a table of the
// kept columns typed as the kinds of the whole run.
class piece_source {
 public:
  // The run in `data` (valid and unchanged while this lives; `pages` the
  // byte_buffer holding it, or null). Reads the header now, failing as
  // parse_table would on it. `kinds`: every piece is typed so and checked to
  // keep to them; empty: the first piece read settles them, and later pieces
  // are typed and checked as it (a guess); with a survey, its own kinds.
  // With `survey` (from count_rows or survey_table: its rows and marks; it
  // must outlive this), a piece may start at any row, and different pieces
  // may be read from several threads at once; a run that no longer reads as
  // surveyed (fewer rows, more fields than the header, rows past the
  // surveyed end) throws "the file changed while it was read". Without a
  // survey, pieces come in order from one thread, `numbers` is checked as
  // they go (as parse_table checks it), a malformed run throws the failure
  // that parse_table would give, and pages behind the reading are given
  // back as it goes.
  piece_source(std::string_view data, std::string path, const column_selection& keep,
               std::vector<settled> kinds = {}, const run_survey* survey = nullptr,
               row_number_check* numbers = nullptr, byte_buffer* pages = nullptr);
  // The run in the regular file at `path` (as typed: a leading "~"
  // expanded), read in order through a window of its bytes of about
  // `window_bytes` at least, which grows to hold any one record: only the
  // window is held, never a mapping. Otherwise as the in-order mode above,
  // `kinds` as there.
  piece_source(const std::string& path, const column_selection& keep, row_number_check* numbers,
               std::size_t window_bytes, std::vector<settled> kinds = {});
  // Pieces of a run already read whole (parse_table), cut from it.
  explicit piece_source(table whole);
  piece_source(piece_source&&) noexcept;
  piece_source& operator=(piece_source&&) noexcept;
  ~piece_source();

  // Rows [first, first + count), fewer at the end, into `piece` when read.
  // In order (no survey), `first` is where the last piece ended. From a run
  // read whole, a piece of all its rows moves the table out (read once so).
  piece_outcome read(std::size_t first, std::size_t count, table& piece);
  // In order: whether every row has been read.
  bool at_end() const;
  // Throws "the file changed while it was read" where the file read, through
  // the window or mapped, is no longer as it was opened: for a reading that
  // ends, at the run's end or given up before it.
  void check_unchanged() const;
  // The identity of the file read through the window when opened; nothing
  // for a run read otherwise.
  std::optional<file_identity> window_identity() const;
  // The kinds every piece keeps to: given, or settled by the first piece.
  const std::vector<settled>& kinds() const { return kinds_; }
  // The first data row's bytes (1 without rows): for sizing pieces.
  std::size_t first_row_bytes() const { return first_row_bytes_; }
  // About what a row like the first costs held typed, for sizing pieces:
  // its bytes, but no more than 16 a field, so that a long note in the
  // first row does not size the pieces as if it were many columns.
  std::size_t first_row_cost() const {
    return std::max<std::size_t>(std::min(first_row_bytes_, expected_ * 16), 1);
  }
  // The run's bytes: its data's, or the size of the file read through a window.
  std::size_t bytes() const;
  // A table of no rows with the kept columns of the kinds (names as read):
  // for assembling a master of no rows, to meet every failure of the
  // assembly before a byte is written.
  table empty_piece() const;
  // With a survey: gives back the mapped pages of rows [first, end) rounded
  // out to whole pages (the pages at the bounds included), for when no piece
  // that shares them is left to read; `end` = the run's rows: to the end.
  void give_back(std::size_t first, std::size_t end) const;

 private:
  struct in_order;
  struct piece_builders;
  void start_in_order(std::string_view data, const column_selection& keep,
                      row_number_check* numbers);
  piece_outcome read_in_order(std::size_t count, table& piece);
  std::size_t read_mapped_rows(std::size_t count, piece_builders& built);
  // Through the window: the rows read, or none once the run's failure
  // turned the reading to the whole file.
  std::optional<std::size_t> read_window_rows(std::size_t count, piece_builders& built);
  std::size_t bytes_left() const;
  void read_on_from(std::uint64_t at);
  bool hold_next();
  void check_ahead() const;
  bool failed_for_good() const;
  void scan_window_from(std::size_t start);
  void close_window();
  void read_whole_file(std::size_t rows, row_number_check* numbers,
                       std::optional<row_numbers> carried);
  piece_outcome read_surveyed(std::size_t first, std::size_t count, table& piece) const;
  piece_outcome read_whole(std::size_t first, std::size_t count, table& piece);

  std::string_view data_;
  std::string path_;
  byte_buffer* pages_ = nullptr;
  const run_survey* survey_ = nullptr;
  std::vector<std::string> names_;      // of the kept columns
  std::vector<std::size_t> positions_;  // theirs
  std::vector<kind> types_;             // of a run read whole
  std::vector<settled> kinds_;
  bool kinds_known_ = false;  // given, or settled by a first piece
  std::size_t expected_ = 0;  // fields a row of a piece may have: the header's
  std::size_t first_row_bytes_ = 1;
  std::unique_ptr<in_order> order_;  // the reading in order
  std::optional<table> whole_;
  // Reading through a window: the file, the selection and the window's
  // size; the whole file is held only to report a failure.
  std::unique_ptr<file_window> window_;
  column_selection keep_;
  std::size_t window_bytes_ = 0;
  std::unique_ptr<byte_buffer> held_;
};

}  // namespace quenlay
