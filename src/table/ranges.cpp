#include "table/ranges.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <vector>

#include "error.h"
#include "table/field.h"
#include "table/pages.h"
#include "table/reader.h"
#include "table/records.h"
#include "table/scanner.h"
#include "threads.h"

namespace quenlay {

namespace {

// What a run's header and first row show, for reading ranges of its rows;
// the ranges of the first run's IDs are checked when number_field is set.
using run_shape = run_header;

// A range of a run's rows, read on its own: builders for its columns, where
// its records begin and end, and its rows' check of their row numbers.
struct row_range {
  std::size_t start = 0;
  std::size_t end = 0;  // past its last record
  std::size_t rows = 0;
  std::deque<column_builder> builders;
  std::deque<column_builder> labels;
  // The check of the row numbers, made as if the range began at the row
  // that its first row's ID names, since where it begins is known only
  // once the ranges before it have been counted.
  bool first_id_present = false;
  std::string first_id;
  row_number_check ids;
  // Where every mark_rows-th of its rows begins, from its first.
  std::vector<std::size_t> marks;
};

// Checks a range's row numbers from the row that its first ID names.
struct range_numbers_sink {
  row_range& range;
  const std::optional<std::size_t>& field;
  numbers_sink numbered;
  void take(const row_record& r) {
    if (!field) return;
    if (r.row == 0) {
      std::size_t at = *field;
      range.first_id_present = at < r.fields.size();
      if (range.first_id_present) range.first_id = r.fields[at];
      if (std::optional<std::size_t> first = row_number_in(range.first_id)) {
        numbered.numbers.emplace(range.ids, at, *first);
        numbered.first = *first;
      }
    }
    numbered.take(r);
  }
};

// Label builder j takes field j, then builder k of the columns takes field
// label_fields + positions[k].
std::vector<column_builder::target> targets_of(row_range& range, const run_shape& shape) {
  std::vector<column_builder::target> targets;
  for (std::size_t j = 0; j < range.labels.size(); ++j)
    targets.push_back({&range.labels[j], j});
  for (std::size_t k = 0; k < range.builders.size(); ++k)
    targets.push_back({&range.builders[k], shape.label_fields + shape.positions[k]});
  return targets;
}

// Reads the records from `range.start` until one ends at or past `bound`.
// The first range's columns take the others' cells once all are read, so
// they are given room for the whole run (`to_end`): memory is touched only
// as it fills.
void read_range(std::string_view data, const std::string& path, const run_shape& shape,
                row_range& range, std::size_t bound, byte_buffer* pages, bool to_end) {
  scanner records(data, path, true, range.start);
  range.builders.resize(shape.positions.size());
  range.labels.resize(shape.label_fields);
  std::size_t room =
      shape.room_for((to_end ? data.size() : std::min(bound, data.size())) - range.start);
  for (column_builder& b : range.builders)
    b.reserve(room);
  std::vector<column_builder::target> targets = targets_of(range, shape);
  record_walk walk{.path = path, .expected = shape.expected, .stop_at = bound, .pages = pages};
  if (pages != nullptr) walk.give_back = record_walk::release::behind;
  builders_sink built{targets};
  marks_sink marked{range.marks};
  range_numbers_sink numbered{range, shape.number_field, {}};
  walked w = walk_records(records, walk, false, range.start, built, marked, numbered);
  range.rows = w.rows;
  range.end = w.end;
  // The ranges' ends meet, so that every byte is checked by one of them.
  records.check_utf8_so_far();
}

// Where ranges of about `size` bytes begin: each just after a line feed
// that a row seems to follow (a guess, since a quoted field may hold line
// feeds; place_ranges checks it).
std::vector<std::size_t> range_starts(std::string_view data, std::size_t from, std::size_t size) {
  std::vector<std::size_t> starts{from};
  for (std::size_t at = from + size; at < data.size(); at += size) {
    std::size_t p = std::max(at, starts.back() + 1);
    for (;;) {
      p = data.find('\n', p);
      if (p == std::string_view::npos || ++p >= data.size()) return starts;
      // Not a blank line or one that begins with what reading from the
      // start would take otherwise.
      char c = data[p];
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t' && c != '\xEF') break;
    }
    starts.push_back(p);
  }
  return starts;
}

template <typename T>
void move_cells(std::vector<T>& into, std::vector<T>& from) {
  into.insert(into.end(), from.begin(), from.end());
  // The allocator keeps freed blocks of this size: every part of a run
  // would stay resident beside the joined columns.
  give_back_pages(from.data(), from.capacity() * sizeof(T));
}

// Appends a range's part of a column to the parts before it, which hold
// their cells as the same kind.
void append_part(column& whole, column part) {
  if (part.type == kind::boolean_or_missing) whole.type = kind::boolean_or_missing;
  column_cells& into = whole.own_cells();
  column_cells& from = part.own_cells();
  move_cells(into.integers, from.integers);
  move_cells(into.reals, from.reals);
  move_cells(into.booleans, from.booleans);
  into.texts.append(from.texts);
}

// The header and the first row, which tell how to read ranges of the rows;
// nothing when a run has no rows. Throws as reading in order would.
std::optional<run_shape> shape_of(std::string_view data, const std::string& path,
                                  const column_selection& keep, label_check check_labels,
                                  row_number_check* numbers) {
  scanner records(data, path, true);
  run_shape shape = read_run_header(records, data, path, keep, check_labels, numbers);
  if (!shape.has_rows) return std::nullopt;
  records.check_utf8_so_far();  // the header's bytes, which no range reads
  return shape;
}

// Places each range where the one before it ended, reading again one
// whose guessed start was not there. False on a failure of the run itself.
bool place_ranges(std::string_view data, const std::string& path, const run_shape& shape,
                  const std::vector<std::size_t>& starts, std::vector<row_range>& ranges,
                  const std::vector<std::exception_ptr>& failed, byte_buffer* pages) {
  std::size_t n = starts.size();
  auto bound_of = [&](std::size_t r) { return r + 1 < n ? starts[r + 1] : data.size(); };
  try {
    for (std::size_t r = 0; r < n; ++r) {
      bool placed = r == 0 || ranges[r].start == ranges[r - 1].end;
      // A failure where a record begins is the run's own.
      if (placed && failed[r]) return false;
      if (placed) continue;
      // Guessed inside a quoted field, which held the line feed: read
      // again from where the range before it ended.
      ranges[r] = row_range();
      ranges[r].start = ranges[r - 1].end;
      read_range(data, path, shape, ranges[r], std::max(bound_of(r), ranges[r].start), pages,
                 false);
    }
  } catch (...) {
    return false;
  }
  return true;
}

// Settles each column's kind over all ranges; a range that settled on
// another for some column, or gave up typing, reads those columns again as
// the kind of the whole. False if one does not keep to it.
bool settle_ranges(std::string_view data, const std::string& path, const run_shape& shape,
                   std::vector<row_range>& ranges, std::size_t threads, const byte_buffer* pages) {
  std::size_t columns = shape.label_fields + shape.positions.size();
  auto builder = [&](row_range& range, std::size_t c) -> column_builder& {
    return c < shape.label_fields ? range.labels[c] : range.builders[c - shape.label_fields];
  };
  std::vector<settled> kinds(columns, settled::none);
  for (std::size_t c = 0; c < columns; ++c) {
    bool first = true;
    for (row_range& range : ranges) {
      if (range.rows == 0) continue;
      settled k = builder(range, c).kind_so_far();
      kinds[c] = first ? k : joined_kind(kinds[c], k);
      first = false;
    }
  }
  auto held = [&](row_range& range, std::size_t c) {
    column_builder& b = builder(range, c);
    return range.rows == 0 || (!b.needs_text_pass() && holds_as(b.kind_so_far(), kinds[c]));
  };
  std::vector<std::size_t> again;
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (!held(ranges[r], c)) {
        again.push_back(r);
        break;
      }
    }
  }
  std::vector<std::exception_ptr> failures = run_tasks(again.size(), threads, [&](std::size_t a) {
    std::optional<reading_file> named;
    if (pages != nullptr) named.emplace(*pages, path.c_str());
    row_range& range = ranges[again[a]];
    std::vector<column_builder::target> targets;
    std::vector<std::pair<column_builder*, settled>> redone;
    for (std::size_t c = 0; c < columns; ++c) {
      if (held(range, c)) continue;
      column_builder& b = builder(range, c);
      b = column_builder();
      // The room that reading the range gave it.
      std::size_t room = again[a] == 0 ? shape.room_for(data.size() - range.start)
                                       : range.rows + range.rows / 16 + 2;
      b.reserve(std::max(room, range.rows));
      b.settle(kinds[c]);
      std::size_t field =
          c < shape.label_fields ? c : shape.label_fields + shape.positions[c - shape.label_fields];
      targets.push_back({&b, field});
      redone.emplace_back(&b, kinds[c]);
    }
    scanner records(data, path, false, range.start);
    builders_sink built{targets};
    record_walk walk{.path = path, .rows = range.rows};
    std::size_t rows = walk_records(records, walk, false, range.start, built).rows;
    bool same = rows == range.rows && records.position() == range.end;
    for (auto [b, k] : redone)
      same = same && b->kept_to(k);
    if (!same) fail_changed(path);
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) return false;
  }
  return true;
}

// The row-number check over the ranges: the first whose rows disagree,
// counted from where it truly begins.
void check_row_numbers(const std::vector<row_range>& ranges, row_number_check& numbers) {
  std::size_t begins = 0;
  for (const row_range& range : ranges) {
    if (range.rows != 0) {
      if (!range.first_id_present || !is_row_number(range.first_id, begins)) {
        numbers.found = true;
        numbers.row = begins;
        numbers.field = range.first_id;
        numbers.missing = !range.first_id_present || is_missing_marker(range.first_id);
        return;
      }
      if (range.ids.found) {
        numbers.found = true;
        numbers.row = range.ids.row;
        numbers.field = range.ids.field;
        numbers.missing = range.ids.missing;
        return;
      }
    }
    begins += range.rows;
  }
}

// The table of the ranges: each column joined from its ranges' parts, on
// the threads, the parts given back as they are joined.
table join_ranges(const run_shape& shape, std::vector<row_range>& ranges, std::size_t threads) {
  std::size_t columns = shape.label_fields + shape.positions.size();
  std::vector<column> wholes(columns);
  rethrow_first(run_tasks(columns, threads, [&](std::size_t c) {
    bool first = true;
    for (row_range& range : ranges) {
      column_builder& b =
          c < shape.label_fields ? range.labels[c] : range.builders[c - shape.label_fields];
      column part = b.finish({});
      b = column_builder();
      if (range.rows == 0) continue;
      if (first) {
        wholes[c] = std::move(part);
        first = false;
      } else {
        append_part(wholes[c], std::move(part));
      }
    }
  }));
  std::size_t rows = 0;
  for (const row_range& range : ranges)
    rows += range.rows;
  table result(rows);
  for (std::size_t k = 0; k < shape.positions.size(); ++k) {
    column& c = wholes[shape.label_fields + k];
    c.name = std::string(shape.names[shape.positions[k]]);
    result.push_back(std::move(c));
  }
  if (shape.label_fields != 0) {
    auto l = std::make_shared<row_labels>();
    for (std::size_t c = 0; c < shape.label_fields; ++c)
      l->fields.push_back(std::move(wholes[c]));
    result.set_labels(std::move(l));
  }
  return result;
}

}  // namespace

// A run read in ranges of rows, in steps: planned and cut on one thread,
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

struct ranged_read::state {
  std::string_view data;
  std::string path;
  const column_selection* keep = nullptr;
  label_check check_labels = nullptr;
  row_number_check* numbers = nullptr;
  byte_buffer* pages = nullptr;
  run_shape shape;
  std::vector<std::size_t> starts;
  std::vector<row_range> ranges;
  // Kept for finish, which tells a failure of the run from a range guessed
  // to start where no record does.
  std::vector<std::exception_ptr> failed;
  std::size_t range_bytes = 0;  // the least a range holds
};

ranged_read::ranged_read(std::unique_ptr<state> s) : s_(std::move(s)) {}

ranged_read::~ranged_read() = default;

std::unique_ptr<ranged_read> ranged_read::plan(std::string_view data, const std::string& path,
                                               const column_selection& keep,
                                               label_check check_labels, row_number_check* numbers,
                                               byte_buffer* pages, std::size_t range_bytes) {
  if (data.size() < 2 * range_bytes) return nullptr;
  auto s = std::make_unique<state>();
  try {
    std::optional<run_shape> shape = shape_of(data, path, keep, check_labels, numbers);
    if (!shape) return nullptr;
    s->shape = std::move(*shape);
  } catch (...) {
    return nullptr;
  }
  s->data = data;
  s->path = path;
  s->keep = &keep;
  s->check_labels = check_labels;
  s->numbers = numbers;
  s->pages = pages;
  s->range_bytes = range_bytes;
  return std::unique_ptr<ranged_read>(new ranged_read(std::move(s)));
}

void ranged_read::cut(std::size_t ranges) {
  state& s = *s_;
  // Each range's part of a column costs a copy when joined: as few ranges
  // as the threads are given.
  std::size_t range_bytes =
      std::max(s.range_bytes, s.data.size() / std::max<std::size_t>(ranges, 1));
  s.starts = range_starts(s.data, s.shape.rows_start, range_bytes);
  if (s.starts.size() < 2) s.starts.clear();
  // Looking for the starts brought in the pages around them, whole folios
  // of the page cache; each range's reading brings in its own.
  if (s.pages != nullptr) s.pages->give_back_all();
  s.ranges.resize(s.starts.size());
  s.failed.resize(s.starts.size());
}

std::size_t ranged_read::ranges() const {
  return s_->starts.size();
}

void ranged_read::read(std::size_t r) {
  state& s = *s_;
  // The run is named for a bus error while its pages are read here.
  std::optional<reading_file> named;
  if (s.pages != nullptr) named.emplace(*s.pages, s.path.c_str());
  s.ranges[r].start = s.starts[r];
  std::size_t bound = r + 1 < s.starts.size() ? s.starts[r + 1] : s.data.size();
  // Kept rather than thrown: a range that fails may only have been
  // guessed wrong.
  try {
    read_range(s.data, s.path, s.shape, s.ranges[r], bound, s.pages, r == 0);
  } catch (...) {
    s.failed[r] = std::current_exception();
  }
}

table ranged_read::finish(std::size_t threads) {
  state& s = *s_;
  // Any failure is found again by reading in order, which gives it with
  // its line; so is a run that could not be cut in two.
  if (s.starts.empty() ||
      !place_ranges(s.data, s.path, s.shape, s.starts, s.ranges, s.failed, s.pages) ||
      !settle_ranges(s.data, s.path, s.shape, s.ranges, threads, s.pages)) {
    s.ranges.clear();
    return parse_table(s.data, s.path, *s.keep, s.check_labels, s.numbers, s.pages);
  }
  if (s.shape.number_field) check_row_numbers(s.ranges, *s.numbers);
  return join_ranges(s.shape, s.ranges, threads);
}

table parse_table_on(std::string_view data, const std::string& path, const column_selection& keep,
                     label_check check_labels, row_number_check* numbers, byte_buffer* pages,
                     std::size_t threads, std::size_t range_bytes) {
  std::unique_ptr<ranged_read> plan =
      threads > 1 ? ranged_read::plan(data, path, keep, check_labels, numbers, pages, range_bytes)
                  : nullptr;
  if (!plan) return parse_table(data, path, keep, check_labels, numbers, pages);
  // Four ranges a thread, for the balance: ranges differ in their rows.
  plan->cut(4 * threads);
  run_tasks(plan->ranges(), threads, [&](std::size_t r) { plan->read(r); });
  return plan->finish(threads);
}

std::optional<run_survey> count_in_ranges(std::string_view data, const std::string& path,
                                          const column_selection& keep, row_number_check* numbers,
                                          byte_buffer* pages, std::size_t threads,
                                          std::size_t range_bytes) {
  if (threads <= 1 || data.size() < 2 * range_bytes) return std::nullopt;
  std::optional<run_shape> shape;
  try {
    shape = shape_of(data, path, keep, nullptr, numbers);
  } catch (...) {
    return std::nullopt;
  }
  if (!shape || shape->label_fields != 0) return std::nullopt;
  // The kept columns are only named here: the ranges type none.
  std::vector<std::size_t> kept = std::move(shape->positions);
  shape->positions.clear();
  std::vector<std::size_t> starts =
      range_starts(data, shape->rows_start, std::max(range_bytes, data.size() / (2 * threads)));
  if (starts.size() < 2) return std::nullopt;
  if (pages != nullptr) pages->give_back_all();
  std::vector<row_range> ranges(starts.size());
  std::vector<std::exception_ptr> failed(starts.size());
  run_tasks(starts.size(), threads, [&](std::size_t r) {
    std::optional<reading_file> named;
    if (pages != nullptr) named.emplace(*pages, path.c_str());
    ranges[r].start = starts[r];
    std::size_t bound = r + 1 < starts.size() ? starts[r + 1] : data.size();
    try {
      read_range(data, path, *shape, ranges[r], bound, pages, false);
    } catch (...) {
      failed[r] = std::current_exception();
    }
  });
  if (!place_ranges(data, path, *shape, starts, ranges, failed, pages)) return std::nullopt;
  run_survey survey;
  if (shape->number_field) check_row_numbers(ranges, *numbers);
  for (const row_range& range : ranges) {
    for (std::size_t k = 0; k < range.marks.size(); ++k)
      survey.marks.push_back({survey.rows + k * mark_rows, range.marks[k]});
    survey.rows += range.rows;
  }
  for (std::size_t at : kept)
    survey.names.emplace_back(shape->names[at]);
  if (pages != nullptr) pages->release_before(data.size());
  return survey;
}

}  // namespace quenlay
