/*
 * Hands out pieces of a run's rows as typed tables, in one of three ways fixed when the source is
 * made. With a survey, each read starts its own scanner at a marked offset, so pieces may be asked
 * for in any order. From a table already read, rows are copied out by index. Otherwise one scanner
 * held in order_ moves forward, with the next record scanned ahead and marked pending between
 * calls. Scanned pieces are checked against kinds_, and the caller's table is assigned only once
 * every column has passed.
 */
#include "table/piece_source.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "error.h"
#include "table/pages.h"
#include "table/piece_in_order.h"
#include "table/records.h"
#include "table/scanner.h"

namespace quenlay {

namespace {

// An empty column of kind `k`.
column empty_column(const std::string& name, kind k) {
  switch (k) {
    case kind::integer:
      return column::of_integers(name, {});
    case kind::boolean:
    case kind::boolean_or_missing: {
      // Both boolean kinds are built by the same call, which is not told which one is meant, so
      // the type is set after it.
      column c = column::of_booleans(name, {});
      c.type = k;
      return c;
    }
    case kind::text:
      return column::of_texts(name, {});
    case kind::real:
      break;
  }
  return column::of_reals(name, {});
}

}  // namespace

piece_source::piece_source(std::string_view data, std::string path, const column_selection& keep,
                           std::vector<settled> kinds, const run_survey* survey,
                           row_number_check* numbers, byte_buffer* pages)
    : data_(data),
      path_(std::move(path)),
      pages_(pages),
      survey_(survey),
      kinds_(std::move(kinds)) {
  if (survey_ != nullptr) {
    // Kinds given by the caller win over the survey's. A survey from count_in_ranges sets none, so
    // they must be given along with it.
    if (kinds_.empty()) kinds_ = survey_->kinds;
    scanner records(data_, path_);
    run_header h = read_run_header(records, data_, path_, keep);
    positions_ = std::move(h.positions);
    // The names from the header read again: a survey need not hold them.
    for (std::size_t at : positions_)
      names_.emplace_back(h.names[at]);
    expected_ = h.names.size();
    first_row_bytes_ = h.first_row_bytes;
    kinds_known_ = true;
    // The reading indexes names_, positions_ and kinds_ with one k, so their sizes must agree
    // before any piece is read.
    if (positions_.size() != survey_->names.size() || kinds_.size() != positions_.size())
      fail_changed(path_);
    return;
  }
  try {
    start_in_order(data_, keep, numbers);
  } catch (const error&) {
    rethrow_scanned(data_, path_);
  }
  kinds_known_ = !kinds_.empty();
}

void piece_source::start_in_order(std::string_view data, const column_selection& keep,
                                  row_number_check* numbers) {
  order_ = std::make_unique<in_order>(data, path_);
  in_order& o = *order_;
  run_header h = read_run_header(o.records, data, path_, keep, nullptr, numbers);
  positions_ = std::move(h.positions);
  // A window's failure calls this a second time from read_whole_file; without clearing, the names
  // would be there twice.
  names_.clear();
  for (std::size_t at : positions_)
    names_.emplace_back(h.names[at]);
  expected_ = h.names.size();
  o.rest_expected = h.expected;
  // Reading the header has already scanned the first data row, so the first piece takes that
  // record before asking for another.
  o.pending = h.has_rows;
  o.labelled = h.label_fields != 0;
  o.rows_start = h.rows_start;
  first_row_bytes_ = h.first_row_bytes;
  // Relies on number_field being unset when numbers is null, as it is when read_whole_file takes
  // over in the middle of a run.
  if (h.number_field) o.numbered.numbers.emplace(*numbers, *h.number_field);
}

piece_source::piece_source(table whole) : kinds_known_(true), whole_(std::move(whole)) {
  for (const column& c : whole_->columns()) {
    names_.push_back(c.name);
    // Kept beside kinds_ because empty_piece prefers the columns' exact types to those mapped back
    // from the settled kinds.
    types_.push_back(c.type);
    kinds_.push_back(settled_of(c.type));
  }
}

// Defaulted here, where in_order is a complete type, as the unique_ptr to it needs for its
// destruction.
piece_source::piece_source(piece_source&&) noexcept = default;
piece_source& piece_source::operator=(piece_source&&) noexcept = default;
piece_source::~piece_source() = default;

std::size_t piece_source::bytes() const {
  return window_ ? static_cast<std::size_t>(window_->file_size()) : data_.size();
}

bool piece_source::at_end() const {
  // Without order_ no place is kept, so a surveyed or whole run answers false even after its last
  // row was read.
  return order_ ? !order_->pending : false;
}

void piece_source::check_unchanged() const {
  if (window_) {
    window_->check_unchanged();
  } else if (pages_ != nullptr) {
    pages_->check_unchanged(path_);
  }
}

std::optional<file_identity> piece_source::window_identity() const {
  if (!window_) return std::nullopt;
  return window_->identity();
}

// When the kinds are a guess, a first piece must have settled them, since kinds_ has no entries to
// index before that.
table piece_source::empty_piece() const {
  table t(0);
  for (std::size_t k = 0; k < names_.size(); ++k)
    t.push_back(empty_column(names_[k], types_.empty() ? kind_of(kinds_[k]) : types_[k]));
  return t;
}

piece_outcome piece_source::read(std::size_t first, std::size_t count, table& piece) {
  // Pieces are read on any thread: a bus error there names this run.
  std::optional<reading_file> named;
  if (pages_ != nullptr) named.emplace(*pages_, path_.c_str());
  if (survey_ != nullptr) return read_surveyed(first, count, piece);
  if (!order_) return read_whole(first, count, piece);
  // `first` is not passed on: the piece begins at order_->rows, whatever the caller asked for.
  return read_in_order(count, piece);
}

piece_outcome piece_source::read_whole(std::size_t first, std::size_t count, table& piece) {
  // The table was moved out by an earlier read of all its rows; a further read gives no rows, not
  // a failure.
  if (!whole_) {
    piece = empty_piece();
    return piece_outcome::read;
  }
  // `first` is bounded before the subtraction, which would otherwise wrap. Of 10 rows, first 8 and
  // count 5 give 2 rows; first 12 gives none.
  first = std::min(first, whole_->rows());
  count = std::min(count, whole_->rows() - first);
  if (first == 0 && count == whole_->rows()) {
    piece = std::move(*whole_);
    whole_.reset();
    return piece_outcome::read;
  }
  std::vector<std::size_t> rows(count);
  for (std::size_t r = 0; r < count; ++r)
    rows[r] = first + r;
  table cut(count);
  for (const column& c : whole_->columns())
    cut.push_back(gather(c, rows));
  piece = std::move(cut);
  return piece_outcome::read;
}

piece_outcome piece_source::read_in_order(std::size_t count, table& piece) {
  // Labelled rows are read whole, not in pieces.
  if (order_->labelled && order_->rows == 0 && order_->pending) return piece_outcome::labelled;
  bool first_piece = !kinds_known_;
  // Room for the rows that the bytes left seem to hold, for a run shorter
  // than a piece, as a full first row tells them.
  std::size_t left = bytes_left() / first_row_bytes_ + 2;
  // With 64000 bytes left and a first row of 100, left is 642 and the room 682, or count if that
  // is less.
  piece_builders built{
      positions_, std::min(count, left + left / 16), first_piece ? nullptr : &kinds_, {}, {}};
  built.restart();
  std::optional<std::size_t> read;
  // Nothing, unlike a count of 0, means that the reading turned to the whole file with the
  // builders restarted, so the same piece is then read from there.
  if (window_) read = read_window_rows(count, built);
  std::size_t rows = read ? *read : read_mapped_rows(count, built);
  std::vector<column_builder>& builders = built.builders;
  table result(rows);
  std::vector<settled> got(builders.size());
  // The scanner is already past these rows: after other_kinds this source cannot read the piece
  // again.
  for (std::size_t k = 0; k < builders.size(); ++k) {
    column_builder& b = builders[k];
    if (b.needs_text_pass()) return piece_outcome::other_kinds;
    got[k] = b.kind_so_far();
    // A piece's fields that settle otherwise than the whole, which its
    // storage alone would not show.
    if (!first_piece && (joined_kind(kinds_[k], got[k]) != kinds_[k] || !b.kept_to(kinds_[k])))
      return piece_outcome::other_kinds;
    settled whole = first_piece ? got[k] : kinds_[k];
    column c = b.finish(names_[k]);
    // A piece without missing cells is of the kind of the whole.
    if (whole == settled::booleans_or_missing) c.type = kind::boolean_or_missing;
    result.push_back(std::move(c));
  }
  if (first_piece) {
    // Stored only after every column passed, so a failed first piece leaves the kinds unsettled.
    kinds_ = std::move(got);
    kinds_known_ = !kinds_.empty();
  }
  piece = std::move(result);
  return piece_outcome::read;
}

std::size_t piece_source::read_mapped_rows(std::size_t count, piece_builders& built) {
  in_order& o = *order_;
  std::size_t rows = 0;
  try {
    if (o.pending && count != 0) {
      builders_sink sink{built.targets};
      // The walk counts its rows from 0, so the row numbers are checked from the rows that earlier
      // pieces took.
      o.numbered.first = o.rows;
      record_walk walk{.path = path_, .expected = expected_, .rows = count};
      rows = walk_records(o.records, walk, true, o.records.position(), sink, o.numbered).rows;
      o.rows += rows;
      // Only a full piece looks for another record; a short one has met the end. Looking now lets
      // at_end answer before an empty piece is read.
      o.pending = rows == count && o.records.next();
    }
  } catch (const error&) {
    rethrow_scanned(data_, path_);
  }
  if (pages_ != nullptr) pages_->release_before(o.pending ? o.records.position() : data_.size());
  return rows;
}

std::size_t piece_source::bytes_left() const {
  const in_order& o = *order_;
  if (!window_) return data_.size() - o.records.position();
  // The scanner's position counts from the window's start: in a file of 1000 bytes, a window at
  // 600 with the scanner at 50 leaves 350.
  return static_cast<std::size_t>(window_->file_size() - window_->offset() - o.records.position());
}

piece_outcome piece_source::read_surveyed(std::size_t first, std::size_t count,
                                          table& piece) const {
  const run_survey& survey = *survey_;
  // Its pages read in at once, up to the mark after the piece.
  if (pages_ != nullptr && !survey.marks.empty())
    pages_->populate_range(survey.mark_before(first).offset, survey.offset_after(first + count));
  first = std::min(first, survey.rows);
  count = std::min(count, survey.rows - first);
  if (survey.marks.empty()) fail_changed(path_);
  run_survey::mark mark = survey.mark_before(first);
  if (mark.offset > data_.size()) fail_changed(path_);
  scanner records(data_, path_, false, mark.offset);
  no_sink passed;
  // Marks stand only at some rows, so the rows between the mark and the piece are walked untaken:
  // from a mark at row 4000, a piece at 4100 skips 100.
  std::size_t skip = first - mark.row;
  if (walk_records(records, {.path = path_, .rows = skip}, false, mark.offset, passed).rows != skip)
    fail_changed(path_);
  std::vector<column_builder> builders(positions_.size());
  std::vector<column_builder::target> targets;
  for (std::size_t k = 0; k < builders.size(); ++k) {
    builders[k].reserve(count);
    builders[k].settle(kinds_[k]);
    targets.push_back({&builders[k], positions_[k]});
  }
  builders_sink built{targets};
  // The survey found no row this wide, so too many fields are reported as a changed file, not as a
  // malformed row.
  record_walk walk{.path = path_, .expected = expected_, .too_many = fail_changed, .rows = count};
  if (walk_records(records, walk, false, records.position(), built).rows != count)
    fail_changed(path_);
  // Only a piece that reaches the surveyed end can tell that rows were added after it.
  if (first + count == survey.rows && records.next()) fail_changed(path_);
  table result(count);
  for (std::size_t k = 0; k < builders.size(); ++k) {
    // A piece's fields that settle otherwise than the whole, which a guess
    // of the kinds would not show by its storage alone.
    settled whole = kinds_[k];
    if (!builders[k].kept_to(whole) || joined_kind(whole, builders[k].kind_so_far()) != whole)
      return piece_outcome::other_kinds;
    column c = builders[k].finish(names_[k]);
    // A piece without missing cells is of the kind of the whole.
    if (whole == settled::booleans_or_missing) c.type = kind::boolean_or_missing;
    result.push_back(std::move(c));
  }
  piece = std::move(result);
  return piece_outcome::read;
}

void piece_source::give_back(std::size_t first, std::size_t end) const {
  if (survey_ == nullptr || pages_ == nullptr || survey_->marks.empty()) return;
  std::size_t begin = page_floor(survey_->mark_before(first).offset);
  // The mark may lie before row `end`. The bytes from it up to that row stay until a call that
  // starts at `end`, which begins from the same mark.
  std::size_t stop = end < survey_->rows ? page_ceil(survey_->mark_before(end).offset) : SIZE_MAX;
  pages_->release_range(begin, stop);
}

}  // namespace quenlay
