#include "table/piece_source.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "error.h"
#include "table/input.h"
#include "table/records.h"
#include "table/scanner.h"
#include "table/utf8.h"

namespace quenlay {

// The reading in order: the scanner on the next record, held apart so that
// the source can move while the record's fields point into the scanner.
struct piece_source::in_order {
  in_order(std::string_view data, const std::string& path) : records(data, path, true) {}

  scanner records;
  numbers_sink numbered;
  std::size_t rows = 0;           // read so far
  std::size_t rest_expected = 0;  // fields a row may have in parse_table's reading
  bool pending = false;           // a record read and not yet taken
  bool labelled = false;          // the first data row is longer than the header
  std::size_t rows_start = 0;     // offset just past the header
};

// A piece's column builders, made again for a piece read again.
struct piece_source::piece_builders {
  const std::vector<std::size_t>& positions;
  std::size_t room;
  const std::vector<settled>* kinds;  // those they settle to, if known
  std::vector<column_builder> builders;
  std::vector<column_builder::target> targets;

  void restart() {
    builders.clear();
    builders.resize(positions.size());
    targets.clear();
    for (std::size_t k = 0; k < builders.size(); ++k) {
      builders[k].reserve(room);
      if (kinds != nullptr) builders[k].settle((*kinds)[k]);
      targets.push_back({&builders[k], positions[k]});
    }
  }
};

namespace {

// Thrown through a reading in a window where the reading of the whole file
// gives the failure: a record of too many fields, or bytes not UTF-8 that
// the whole file's reading would have checked by now.
struct failure_in_window {};

[[noreturn]] void fail_in_window(const std::string&, std::size_t, std::size_t, std::size_t) {
  throw failure_in_window{};
}

// Whether the window holds the header and the first record whole, or all
// there is: a quoted field there may span lines past the window's end.
bool holds_header(const file_window& window, const std::string& path) {
  if (window.at_end()) return true;
  scanner probe(window.bytes(), path);
  try {
    return probe.next() && probe.next();
  } catch (const error&) {
    return false;
  }
}

// An empty column of kind `k`.
column empty_column(const std::string& name, kind k) {
  switch (k) {
    case kind::integer:
      return column::of_integers(name, {});
    case kind::boolean:
    case kind::boolean_or_missing: {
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

// The kind that a column of a run read whole settled on, as far as its
// cells tell.
settled settled_of(kind k) {
  switch (k) {
    case kind::integer:
      return settled::integers;
    case kind::boolean:
      return settled::booleans;
    case kind::boolean_or_missing:
      return settled::booleans_or_missing;
    case kind::text:
      return settled::texts;
    case kind::real:
      break;
  }
  return settled::reals;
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
    if (kinds_.empty()) kinds_ = survey_->kinds;
    scanner records(data_, path_);
    run_header h = read_run_header(records, data_, path_, keep);
    positions_ = std::move(h.positions);
    names_ = survey_->names;
    expected_ = h.names.size();
    first_row_bytes_ = h.first_row_bytes;
    kinds_known_ = true;
    if (positions_.size() != names_.size() || kinds_.size() != positions_.size())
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

piece_source::piece_source(const std::string& path, const column_selection& keep,
                           row_number_check* numbers, std::size_t window_bytes)
    : path_(path),
      window_(std::make_unique<file_window>(path)),
      keep_(keep),
      window_bytes_(std::max<std::size_t>(window_bytes, 1)) {
  file_window& window = *window_;
  window.move_to(0, window_bytes_);
  while (!holds_header(window, path_))
    window.move_to(0, window.bytes().size() + 1);
  bool failed = false;
  try {
    start_in_order(window.bytes(), keep, numbers);
  } catch (const error&) {
    failed = true;
  }
  if (!failed && order_->pending) {
    // The first record again as the next piece's, the bytes after it checked.
    try {
      scan_window_from(order_->rows_start);
      hold_next();
    } catch (const failure_in_window&) {
      failed = true;
    }
  }
  if (failed) {
    read_whole_file(0, numbers, std::nullopt);
  } else if (!order_->pending) {
    close_window();
  }
}

void piece_source::start_in_order(std::string_view data, const column_selection& keep,
                                  row_number_check* numbers) {
  order_ = std::make_unique<in_order>(data, path_);
  in_order& o = *order_;
  run_header h = read_run_header(o.records, data, path_, keep, nullptr,
                                 numbers != nullptr ? &numbers->name : nullptr);
  positions_ = std::move(h.positions);
  names_.clear();
  for (std::size_t at : positions_)
    names_.emplace_back(h.names[at]);
  expected_ = h.names.size();
  o.rest_expected = h.expected;
  o.pending = h.has_rows;
  o.labelled = h.label_fields != 0;
  o.rows_start = h.rows_start;
  first_row_bytes_ = h.first_row_bytes;
  if (h.number_field) o.numbered.numbers.emplace(*numbers, *h.number_field);
}

void piece_source::read_whole_file(std::size_t rows, row_number_check* numbers,
                                   std::optional<row_numbers> carried) {
  held_ = std::make_unique<byte_buffer>();
  read_input(path_, *held_, false);
  window_.reset();
  data_ = held_->view();
  pages_ = held_.get();
  try {
    start_in_order(data_, keep_, numbers);
    in_order& o = *order_;
    if (rows != 0 && o.pending) {
      no_sink passed;
      record_walk walk{.path = path_, .expected = expected_, .rows = rows};
      o.pending = walk_records(o.records, walk, true, o.records.position(), passed).rows == rows &&
                  o.records.next();
    }
    o.rows = rows;
    if (carried) o.numbered.numbers.emplace(std::move(*carried));
  } catch (const error&) {
    rethrow_scanned(data_, path_);
  }
}

piece_source::piece_source(table whole) : kinds_known_(true), whole_(std::move(whole)) {
  for (const column& c : whole_->columns()) {
    names_.push_back(c.name);
    types_.push_back(c.type);
    kinds_.push_back(settled_of(c.type));
  }
}

piece_source::piece_source(piece_source&&) noexcept = default;
piece_source& piece_source::operator=(piece_source&&) noexcept = default;
piece_source::~piece_source() = default;

std::size_t piece_source::bytes() const {
  return window_ ? static_cast<std::size_t>(window_->file_size()) : data_.size();
}

bool piece_source::at_end() const {
  return order_ ? !order_->pending : false;
}

table piece_source::empty_piece() const {
  table t(0);
  for (std::size_t k = 0; k < names_.size(); ++k)
    t.push_back(empty_column(names_[k], types_.empty() ? kind_of(kinds_[k]) : types_[k]));
  return t;
}

piece_outcome piece_source::read(std::size_t first, std::size_t count, table& piece) {
  if (survey_ != nullptr) return read_surveyed(first, count, piece);
  if (!order_) return read_whole(first, count, piece);
  return read_in_order(count, piece);
}

piece_outcome piece_source::read_whole(std::size_t first, std::size_t count, table& piece) {
  if (!whole_) {
    piece = empty_piece();
    return piece_outcome::read;
  }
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
  piece_builders built{
      positions_, std::min(count, left + left / 16), first_piece ? nullptr : &kinds_, {}, {}};
  built.restart();
  std::optional<std::size_t> read;
  if (window_) read = read_window_rows(count, built);
  std::size_t rows = read ? *read : read_mapped_rows(count, built);
  std::vector<column_builder>& builders = built.builders;
  table result(rows);
  std::vector<settled> got(builders.size());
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
      o.numbered.first = o.rows;
      record_walk walk{.path = path_, .expected = expected_, .rows = count};
      rows = walk_records(o.records, walk, true, o.records.position(), sink, o.numbered).rows;
      o.rows += rows;
      o.pending = rows == count && o.records.next();
    }
  } catch (const error&) {
    rethrow_scanned(data_, path_);
  }
  if (pages_ != nullptr) pages_->release_before(o.pending ? o.records.position() : data_.size());
  return rows;
}

namespace {

// Counts the records taken, in a walk that may stop by a throw.
struct count_sink {
  std::size_t& rows;
  void take(const row_record&) const { ++rows; }
};

}  // namespace

std::optional<std::size_t> piece_source::read_window_rows(std::size_t count,
                                                          piece_builders& built) {
  in_order& o = *order_;
  if (!o.pending || count == 0) return 0;
  // Read again from the whole file, a piece checks its row numbers again
  // from where it began.
  const std::optional<row_numbers> numbers_before = o.numbered.numbers;
  std::size_t rows = 0;
  try {
    bool held = true;
    for (;;) {
      builders_sink sink{built.targets};
      count_sink counted{rows};
      o.numbered.first = o.rows + rows;
      record_walk walk{
          .path = path_, .expected = expected_, .too_many = fail_in_window, .rows = count - rows};
      try {
        walk_records(o.records, walk, held, o.records.position(), sink, o.numbered, counted);
      } catch (const error&) {
        if (failed_for_good()) throw failure_in_window{};
        // Otherwise a quoted field runs past the window's end.
      }
      if (rows == count || window_->at_end()) break;
      // The records read are whole: the walk goes on from the next.
      std::uint64_t at = window_->offset() + o.records.position();
      read_on_from(at);
      held = false;
    }
    bool pending = rows == count && hold_next();
    o.rows += rows;
    o.pending = pending;
    if (!pending) close_window();
    return rows;
  } catch (const failure_in_window&) {
  }
  // The failure, exactly as the whole file's reading meets it on this
  // piece, or not yet.
  o.numbered.numbers.reset();
  if (numbers_before) o.numbered.numbers.emplace(*numbers_before);
  built.restart();
  std::optional<row_numbers> carried = std::move(o.numbered.numbers);
  read_whole_file(o.rows, nullptr, std::move(carried));
  return std::nullopt;
}

std::size_t piece_source::bytes_left() const {
  const in_order& o = *order_;
  if (!window_) return data_.size() - o.records.position();
  return static_cast<std::size_t>(window_->file_size() - window_->offset() - o.records.position());
}

void piece_source::read_on_from(std::uint64_t at) {
  // Past the window's end, which a quoted field there may span.
  std::size_t past_end =
      static_cast<std::size_t>(window_->offset() + window_->bytes().size() - at + 1);
  window_->move_to(at, std::max(window_bytes_, past_end));
  scan_window_from(0);
}

bool piece_source::hold_next() {
  in_order& o = *order_;
  std::uint64_t at = window_->offset() + o.records.position();
  bool held = false;
  for (;;) {
    try {
      held = o.records.next();
    } catch (const error&) {
      if (failed_for_good()) throw failure_in_window{};
      // Otherwise a quoted field runs past the window's end.
    }
    if (held || window_->at_end()) break;
    read_on_from(at);
  }
  if (!held) return false;
  // The bytes after the record that reading the whole file checks with it.
  std::size_t from = static_cast<std::size_t>(at - window_->offset());
  std::size_t size = window_->bytes().size();
  if (size - o.records.position() < 64 && !window_->at_end()) {
    window_->move_to(at, std::max(window_bytes_, o.records.position() - from + 64));
    scan_window_from(0);
    try {
      o.records.next();
    } catch (const error&) {
      throw failure_in_window{};
    }
  }
  check_ahead();
  return true;
}

void piece_source::check_ahead() const {
  std::string_view bytes = window_->bytes();
  std::size_t at = order_->records.position();
  std::size_t n = std::min<std::size_t>(64, bytes.size() - at);
  bool bad = false;
  valid_utf8_prefix(reinterpret_cast<const unsigned char*>(bytes.data() + at), n,
                    at + n == bytes.size() && window_->at_end(), bad);
  if (bad) throw failure_in_window{};
}

void piece_source::scan_window_from(std::size_t start) {
  try {
    order_->records = scanner(window_->bytes(), path_, true, start);
  } catch (const error&) {
    // The bytes ahead that a scanner checks at once are not UTF-8.
    throw failure_in_window{};
  }
}

void piece_source::close_window() {
  window_->close();
  order_->records = scanner(window_->bytes(), path_, true, 0);
}

bool piece_source::failed_for_good() const {
  return window_->at_end() || find_invalid_utf8(window_->bytes()) != std::string_view::npos;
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
  record_walk walk{.path = path_, .expected = expected_, .too_many = fail_changed, .rows = count};
  if (walk_records(records, walk, false, records.position(), built).rows != count)
    fail_changed(path_);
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

void piece_source::check_rest() {
  if (!order_) return;
  // Through a window, the rows left are read from the whole file, whose
  // reading gives the failure.
  if (window_ && order_->pending) {
    std::optional<row_numbers> carried = std::move(order_->numbered.numbers);
    read_whole_file(order_->rows, nullptr, std::move(carried));
  }
  in_order& o = *order_;
  try {
    if (o.pending) {
      o.numbered.first = o.rows;
      record_walk walk{.path = path_, .expected = o.rest_expected, .pages = pages_};
      if (pages_ != nullptr) walk.give_back = record_walk::release::before;
      no_sink kept;
      o.rows += walk_records(o.records, walk, true, o.records.position(), kept, o.numbered).rows;
      o.pending = false;
    }
  } catch (const error&) {
    rethrow_scanned(data_, path_);
  }
  if (pages_ != nullptr) pages_->release_before(data_.size());
}

void piece_source::give_back(std::size_t first, std::size_t end) const {
  if (survey_ == nullptr || pages_ == nullptr || survey_->marks.empty()) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t begin = survey_->mark_before(first).offset / page * page;
  std::size_t stop =
      end < survey_->rows ? (survey_->mark_before(end).offset + page - 1) / page * page : SIZE_MAX;
  pages_->release_range(begin, stop);
}

}  // namespace quenlay
