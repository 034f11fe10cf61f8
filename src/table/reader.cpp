#include "table/reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "error.h"
#include "table/field.h"
#include "table/input.h"
#include "table/missing_column.h"
#include "table/number.h"
#include "table/scanner.h"
#include "threads.h"

namespace quenlay {

namespace {
std::atomic<std::size_t> scanned{0};
}  // namespace

std::size_t bytes_scanned_in_run() {
  return scanned.load(std::memory_order_relaxed);
}

bool column_selection::wants(std::string_view name) const {
  return all || std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// The final names of the columns whose header fields are `names`, as views
// of those fields or of names made here and kept in `made` (a deque, so that they stay put).
// Costs a few words a column, whatever the names' lengths.
std::vector<std::string_view> column_names(std::vector<std::string_view> names,
                                           std::deque<std::string>& made) {
  std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (names[i].empty()) names[i] = made.emplace_back("Unnamed: " + std::to_string(i));
  }
  // Positions sorted by name, equal names in header order: every name but
  // the first of its run is a repeat.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::vector<bool> repeat(n);
  bool any_repeat = false;
  for (std::size_t k = 1; k < n; ++k) {
    if (names[order[k]] == names[order[k - 1]]) any_repeat = repeat[order[k]] = true;
  }
  if (!any_repeat) return names;
  auto in_header = [&](std::string_view name) {
    auto it = std::lower_bound(order.begin(), order.end(), name,
                               [&](std::size_t a, std::string_view v) { return names[a] < v; });
    return it != order.end() && names[*it] == name;
  };
  // A repeat takes the first free ".1", ".2", ... form: one that no header
  // name is and no earlier repeat took. Sorted positions must keep their
  // names while in_header searches them, so the new names wait in `renamed`.
  std::unordered_set<std::string_view> taken;
  std::unordered_map<std::string_view, std::size_t> next_number;
  std::vector<std::pair<std::size_t, std::string_view>> renamed;
  for (std::size_t i = 0; i < n; ++i) {
    if (!repeat[i]) continue;
    std::size_t& number = next_number.try_emplace(names[i], 1).first->second;
    std::string candidate;
    do {
      candidate = std::string(names[i]) + "." + std::to_string(number++);
    } while (in_header(candidate) || taken.count(candidate) != 0);
    std::string_view name = made.emplace_back(std::move(candidate));
    taken.insert(name);
    renamed.emplace_back(i, name);
  }
  for (const auto& [i, name] : renamed)
    names[i] = name;
  return names;
}

}  // namespace

std::vector<std::string> name_columns(std::span<const std::string_view> header) {
  std::deque<std::string> made;
  std::vector<std::string_view> views =
      column_names(std::vector<std::string_view>(header.begin(), header.end()), made);
  return {views.begin(), views.end()};
}

namespace {

// Label builder j takes field j, then builder k of the columns takes field
// labels.size() + positions[k]; a null builder takes none.
std::vector<column_builder::target> targets_of(const std::vector<column_builder*>& labels,
                                               const std::vector<column_builder*>& columns,
                                               const std::vector<std::size_t>& positions) {
  std::vector<column_builder::target> targets;
  for (std::size_t j = 0; j < labels.size(); ++j) {
    if (labels[j] != nullptr) targets.push_back({labels[j], j});
  }
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (columns[k] != nullptr) targets.push_back({columns[k], labels.size() + positions[k]});
  }
  return targets;
}

// Builders that gave up typing, restarted as text; null for the others.
std::vector<column_builder*> restart_late(std::deque<column_builder>& builders, bool& any) {
  std::vector<column_builder*> late(builders.size(), nullptr);
  for (std::size_t i = 0; i < builders.size(); ++i) {
    if (builders[i].needs_text_pass()) {
      builders[i].restart_as_text();
      late[i] = &builders[i];
      any = true;
    }
  }
  return late;
}

std::vector<column_builder*> pointers_to(std::deque<column_builder>& builders) {
  std::vector<column_builder*> out;
  for (column_builder& b : builders)
    out.push_back(&b);
  return out;
}

}  // namespace

namespace {

// Compares a column's fields with the row numbers as text, which settles
// nearly every row with a few byte compares; only a field that differs is
// parsed, to see whether it is the number in another form.
// Whether `field` is the number `row` in some form: "7", "7.0", "+7".
bool is_row_number(std::string_view field, std::size_t row) {
  std::int64_t integer;
  bool negative;
  if (parse_integer(field, integer, negative)) {
    return integer >= 0 && static_cast<std::uint64_t>(integer) == row;
  }
  double real;
  return parse_real(field, real) && real == static_cast<double>(row);
}

class row_numbers {
 public:
  // Compares from row `first` on.
  row_numbers(row_number_check& check, std::size_t field, std::size_t first = 0)
      : check_(check), field_(field) {
    first_ = sizeof digits_;
    do {
      digits_[--first_] = static_cast<char>('0' + first % 10);
      first /= 10;
    } while (first != 0);
  }

  // Sees row `row`'s fields; false once a row disagrees, which ends the check.
  bool see(std::span<const std::string_view> fields, std::size_t row) {
    std::string_view got = field_ < fields.size() ? fields[field_] : std::string_view();
    bool agrees = same_digits(got) || is_row_number(got, row);
    next();
    if (agrees) return true;
    check_.found = true;
    check_.row = row;
    check_.missing = field_ >= fields.size() || is_missing_marker(got);
    check_.field = got;
    return false;
  }

 private:
  // A byte loop: the numbers are a few digits long, too short for memcmp.
  bool same_digits(std::string_view field) const {
    std::size_t length = sizeof digits_ - first_;
    if (field.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
      if (field[i] != digits_[first_ + i]) return false;
    }
    return true;
  }
  // The decimal digits of the next row number.
  void next() {
    for (std::size_t i = sizeof digits_; i-- > first_;) {
      if (digits_[i] != '9') {
        ++digits_[i];
        return;
      }
      digits_[i] = '0';
    }
    // A row number has fewer digits than the room (but the compiler cannot
    // tell, and warns of a write before it).
    if (first_ > 0 && first_ <= sizeof digits_) digits_[--first_] = '1';
  }

  row_number_check& check_;
  std::size_t field_;
  char digits_[24] = {};
  std::size_t first_;
};

// A run's header: the columns' names (views of the data or of `made`) and
// the positions of the kept ones. A required column that it lacks fails.
struct header {
  std::vector<std::string_view> names;
  std::vector<std::size_t> positions;  // of the kept columns, in header order
};

header read_header(scanner& records, std::string_view data, const std::string& path,
                   const column_selection& keep, std::deque<std::string>& made) {
  if (!records.next()) throw error::in_file(path, "no header line");
  // Unquoted fields lie in `data`; the scanner reuses the room of the
  // others at the next record, so they are kept here.
  std::vector<std::string_view> fields(records.fields().begin(), records.fields().end());
  for (std::string_view& field : fields) {
    if (field.data() < data.data() || field.data() > data.data() + data.size())
      field = made.emplace_back(field);
  }
  header h;
  h.names = column_names(std::move(fields), made);
  for (const std::string& name : keep.required) {
    if (std::find(h.names.begin(), h.names.end(), name) == h.names.end())
      throw error::in_file(path, missing_column(name, h.names));
  }
  for (std::size_t i = 0; i < h.names.size(); ++i) {
    if (keep.wants(h.names[i])) h.positions.push_back(i);
  }
  return h;
}

[[noreturn]] void fail_too_many_fields(const std::string& path, std::size_t line,
                                       std::size_t expected, std::size_t seen) {
  throw error::at_line(
      path, line, "expected " + std::to_string(expected) + " fields, saw " + std::to_string(seen));
}

// Reports a failure met while the data is scanned: as the UTF-8 failure
// when the data is not UTF-8, whatever in it fails first.
[[noreturn]] void rethrow_scanned(std::string_view data, const std::string& path) {
  if (std::size_t bad = find_invalid_utf8(data); bad != std::string_view::npos) {
    throw invalid_utf8_error(path, data, bad);
  }
  throw;
}

}  // namespace

table parse_table(std::string_view data, const std::string& path, const column_selection& keep,
                  label_check check_labels, row_number_check* numbers, byte_buffer* pages) {
  // Header names as views, and builders for the kept columns only: a
  // column that is not kept costs a few words, however wide the header.
  std::deque<std::string> made;
  std::vector<std::string_view> names;
  std::vector<std::size_t> positions;  // of the kept columns, in header order
  // Builders stay put in a deque and are given back one by one as their
  // columns are finished, so that builders and columns are not all held
  // at once.
  std::deque<column_builder> builders;
  std::deque<column_builder> label_builders;
  std::size_t rows = 0;
  try {
    scanner records(data, path, true);
    header h = read_header(records, data, path, keep, made);
    names = std::move(h.names);
    positions = std::move(h.positions);
    std::size_t header_line_end = records.position();
    builders.resize(positions.size());

    std::size_t expected = names.size();
    if (records.next()) {
      std::size_t first = records.fields().size();
      if (first > names.size()) {
        // Extra leading fields in the first data row label the rows; a
        // width that the caller cannot use fails before any is typed.
        if (check_labels != nullptr) check_labels(first - names.size(), path);
        label_builders.resize(first - names.size());
        expected = first;
      }
      // Size the storage from the first row's length, to spare regrowth;
      // only from a full row, which has at least a byte a field, so that a
      // short one cannot inflate the guess past eight bytes a file byte.
      if (first >= names.size()) {
        std::size_t row_bytes = std::max<std::size_t>(records.position() - header_line_end, 1);
        std::size_t estimate = (data.size() - header_line_end) / row_bytes;
        for (column_builder& b : builders)
          b.reserve(estimate + estimate / 16 + 2);
      }
      std::vector<column_builder::target> targets =
          targets_of(pointers_to(label_builders), pointers_to(builders), positions);
      std::optional<row_numbers> numbered;
      if (numbers != nullptr && label_builders.empty()) {
        auto it = std::find(names.begin(), names.end(), numbers->name);
        if (it != names.end())
          numbered.emplace(*numbers, static_cast<std::size_t>(it - names.begin()));
      }
      do {
        std::size_t n = records.fields().size();
        if (n > expected) fail_too_many_fields(path, records.line(), expected, n);
        column_builder::feed(records.fields(), targets);
        if (numbered && !numbered->see(records.fields(), rows)) numbered.reset();
        if ((++rows & 4095) == 0) {
          scanned.store(records.position(), std::memory_order_relaxed);
          if (pages != nullptr) pages->release_before(records.position());
        }
      } while (records.next());
    }
  } catch (const error&) {
    rethrow_scanned(data, path);
  }

  // A column that turned text after holding other values has lost its
  // fields' text: read them once more, for those columns only.
  bool any_late = false;
  std::vector<column_builder*> late_labels = restart_late(label_builders, any_late);
  std::vector<column_builder*> late_columns = restart_late(builders, any_late);
  if (any_late) {
    scanner again(data, path);
    again.next();  // the header
    std::size_t rows_again = 0;
    std::vector<column_builder::target> targets = targets_of(late_labels, late_columns, positions);
    for (; again.next(); ++rows_again)
      column_builder::feed(again.fields(), targets);
    // A mapped file that another program rewrites can read differently twice.
    if (rows_again != rows) throw error::in_file(path, "the file changed while it was read");
  }

  table result(rows);
  for (std::size_t position : positions) {
    result.push_back(builders.front().finish(std::string(names[position])));
    builders.pop_front();
  }
  if (!label_builders.empty()) {
    auto l = std::make_shared<row_labels>();
    for (column_builder& b : label_builders)
      l->fields.push_back(b.finish({}));
    result.set_labels(std::move(l));
  }
  return result;
}

namespace {

// What a run's header and first row show, for reading ranges of its rows.
struct run_shape {
  std::deque<std::string> made;  // names not in the data
  std::vector<std::string_view> names;
  std::vector<std::size_t> positions;  // of the kept columns, in header order
  std::size_t expected = 0;            // fields a row may have
  std::size_t label_fields = 0;
  std::size_t rows_start = 0;           // offset of the first row
  std::size_t row_bytes = 1;            // the first row's length, for reserving room
  std::optional<std::size_t> id_field;  // for a row-number check
};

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
  // Where every run_survey::mark_rows-th of its rows begins, from its first.
  std::vector<std::size_t> marks;
};

// Reads the records from `range.start` until one ends at or past `bound`.
// The first range's columns take the others' cells once all are read, so
// they are given room for the whole run (`to_end`): memory is touched only
// as it fills.
void read_range(std::string_view data, const std::string& path, const run_shape& shape,
                row_range& range, std::size_t bound, bool check_ids, const byte_buffer* pages,
                bool to_end) {
  scanner records(data, path, true, range.start);
  range.builders.resize(shape.positions.size());
  range.labels.resize(shape.label_fields);
  std::size_t estimate =
      ((to_end ? data.size() : std::min(bound, data.size())) - range.start) / shape.row_bytes;
  for (column_builder& b : range.builders)
    b.reserve(estimate + estimate / 16 + 2);
  std::vector<column_builder::target> targets =
      targets_of(pointers_to(range.labels), pointers_to(range.builders), shape.positions);
  std::optional<row_numbers> numbered;
  std::size_t first_row = 0;
  std::size_t released = range.start;
  range.end = range.start;
  for (;;) {
    std::size_t row_start = records.position();
    if (row_start >= bound || !records.next()) break;
    if (range.rows % run_survey::mark_rows == 0) range.marks.push_back(row_start);
    range.end = records.position();
    std::span<const std::string_view> fields = records.fields();
    if (fields.size() > shape.expected)
      fail_too_many_fields(path, records.line(), shape.expected, fields.size());
    column_builder::feed(fields, targets);
    if (check_ids && range.rows == 0) {
      std::size_t at = *shape.id_field;
      range.first_id_present = at < fields.size();
      if (range.first_id_present) range.first_id = fields[at];
      std::int64_t integer;
      bool negative;
      double real;
      if (parse_integer(range.first_id, integer, negative)) {
        if (integer >= 0)
          numbered.emplace(range.ids, at, first_row = static_cast<std::size_t>(integer));
      } else if (parse_real(range.first_id, real) && real >= 0 && real < 0x1p63 &&
                 real == static_cast<double>(static_cast<std::size_t>(real))) {
        numbered.emplace(range.ids, at, first_row = static_cast<std::size_t>(real));
      }
    }
    if (numbered && !numbered->see(fields, first_row + range.rows)) numbered.reset();
    if ((++range.rows & 4095) == 0 && pages != nullptr) {
      pages->release_range(released, records.position());
      released = records.position();
    }
  }
  // The ranges' ends meet, so that every byte is checked by one of them.
  records.check_utf8_so_far();
  if (pages != nullptr) pages->release_range(released, range.end);
}

// Where ranges of about `size` bytes begin: each just after a line feed
// that a row seems to follow (a guess, since a quoted field may hold line
// feeds; read_ranges checks it).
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

// The kind of a column whose parts settled on `a` and `b`: what the fields'
// classes add up to, whatever their order.
settled joined_kind(settled a, settled b) {
  enum : unsigned { integer = 1, real = 2, boolean = 4, text = 8, missing = 16 };
  auto classes = [](settled k) -> unsigned {
    switch (k) {
      case settled::none:
        return missing;
      case settled::integers:
        return integer;
      case settled::whole_reals:
        return integer | missing;
      case settled::reals:
        return real;
      case settled::booleans:
        return boolean;
      case settled::booleans_or_missing:
        return boolean | missing;
      case settled::texts:
        break;
    }
    return text;
  };
  unsigned all = classes(a) | classes(b);
  if ((all & text) != 0 || ((all & boolean) != 0 && (all & (integer | real)) != 0))
    return settled::texts;
  if ((all & boolean) != 0)
    return (all & missing) != 0 ? settled::booleans_or_missing : settled::booleans;
  if ((all & real) != 0) return settled::reals;
  if ((all & integer) != 0) return (all & missing) != 0 ? settled::whole_reals : settled::integers;
  return settled::none;
}

// Whether a part of kind `part` holds its cells as a column of kind `whole`
// does: otherwise it is read again as the whole's kind.
bool holds_as(settled part, settled whole) {
  return part == whole || (part == settled::booleans && whole == settled::booleans_or_missing) ||
         (part == settled::none && (whole == settled::whole_reals || whole == settled::reals));
}

// Gives the whole pages inside a freed part's storage back to the system:
// the allocator keeps freed blocks of this size, and every part of a run
// would stay resident beside the joined columns.
void give_back(const void* data, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto at = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  std::uintptr_t end = (at + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

template <typename T>
void move_cells(std::vector<T>& into, std::vector<T>& from) {
  into.insert(into.end(), from.begin(), from.end());
  give_back(from.data(), from.capacity() * sizeof(T));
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

}  // namespace

namespace {

// The header and the first row, which tell how to read ranges of the rows;
// nothing when a run has no rows. Throws as reading in order would.
std::optional<run_shape> shape_of(std::string_view data, const std::string& path,
                                  const column_selection& keep, label_check check_labels,
                                  const row_number_check* numbers) {
  run_shape shape;
  scanner records(data, path, true);
  header h = read_header(records, data, path, keep, shape.made);
  shape.names = std::move(h.names);
  shape.positions = std::move(h.positions);
  shape.rows_start = records.position();
  shape.expected = shape.names.size();
  if (!records.next()) return std::nullopt;
  records.check_utf8_so_far();  // the header's bytes, which no range reads
  std::size_t first = records.fields().size();
  if (first > shape.names.size()) {
    if (check_labels != nullptr) check_labels(first - shape.names.size(), path);
    shape.label_fields = first - shape.names.size();
    shape.expected = first;
  }
  shape.row_bytes = std::max<std::size_t>(records.position() - shape.rows_start, 1);
  // As parse_table does: the reservation only from a full row.
  if (first < shape.names.size()) shape.row_bytes = data.size();
  if (numbers != nullptr && shape.label_fields == 0) {
    auto it = std::find(shape.names.begin(), shape.names.end(), numbers->name);
    if (it != shape.names.end())
      shape.id_field = static_cast<std::size_t>(it - shape.names.begin());
  }
  return shape;
}

// Places each range where the one before it ended, reading again one
// whose guessed start was not there. False on a failure of the run itself.
bool place_ranges(std::string_view data, const std::string& path, const run_shape& shape,
                  const std::vector<std::size_t>& starts, std::vector<row_range>& ranges,
                  const std::vector<std::exception_ptr>& failed, const byte_buffer* pages) {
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
      read_range(data, path, shape, ranges[r], std::max(bound_of(r), ranges[r].start),
                 shape.id_field.has_value(), pages, false);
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
    if (pages != nullptr) pages->make_current(path.c_str());
    row_range& range = ranges[again[a]];
    std::vector<column_builder*> labels(shape.label_fields, nullptr);
    std::vector<column_builder*> kept(shape.positions.size(), nullptr);
    std::vector<std::pair<column_builder*, settled>> redone;
    for (std::size_t c = 0; c < columns; ++c) {
      if (held(range, c)) continue;
      column_builder& b = builder(range, c);
      b = column_builder();
      // As read_range reserves.
      std::size_t rows = range.rows;
      if (again[a] == 0) rows = (data.size() - range.start) / shape.row_bytes;
      b.reserve(std::max(rows + rows / 16 + 2, range.rows));
      b.settle(kinds[c]);
      (c < shape.label_fields ? labels[c] : kept[c - shape.label_fields]) = &b;
      redone.emplace_back(&b, kinds[c]);
    }
    std::vector<column_builder::target> targets = targets_of(labels, kept, shape.positions);
    scanner records(data, path, false, range.start);
    std::size_t rows = 0;
    for (; rows < range.rows && records.next(); ++rows)
      column_builder::feed(records.fields(), targets);
    bool same = rows == range.rows && records.position() == range.end;
    for (auto [b, k] : redone)
      same = same && b->kept_to(k);
    if (!same) throw error::in_file(path, "the file changed while it was read");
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
  // Each range's part of a column costs a copy when joined (large at 15
  // threads went from 0.32-0.37 s in ranges of 4 MiB to 0.27-0.30 s in
  // two a thread).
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
  // The run is named for a bus error while its pages are read here, and
  // the thread's own name put back after.
  const char* named = mapped_path();
  if (s.pages != nullptr) s.pages->make_current(s.path.c_str());
  s.ranges[r].start = s.starts[r];
  std::size_t bound = r + 1 < s.starts.size() ? s.starts[r + 1] : s.data.size();
  // Kept rather than thrown: a range that fails may only have been
  // guessed wrong.
  try {
    read_range(s.data, s.path, s.shape, s.ranges[r], bound, s.shape.id_field.has_value(), s.pages,
               r == 0);
  } catch (...) {
    s.failed[r] = std::current_exception();
  }
  if (s.pages != nullptr) s.pages->make_current(named);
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
  if (s.shape.id_field) check_row_numbers(s.ranges, *s.numbers);
  return join_ranges(s.shape, s.ranges, threads);
}

table parse_table_in_ranges(std::string_view data, const std::string& path,
                            const column_selection& keep, label_check check_labels,
                            row_number_check* numbers, std::size_t threads, byte_buffer* pages,
                            std::size_t range_bytes) {
  std::unique_ptr<ranged_read> plan;
  if (threads > 1)
    plan = ranged_read::plan(data, path, keep, check_labels, numbers, pages, range_bytes);
  if (!plan) return parse_table(data, path, keep, check_labels, numbers, pages);
  // Two ranges a thread, for the balance.
  plan->cut(2 * threads);
  // read() keeps its failures for finish().
  run_tasks(plan->ranges(), threads, [&](std::size_t r) { plan->read(r); });
  return plan->finish(threads);
}

run_survey survey_table(std::string_view data, const std::string& path,
                        const column_selection& keep, row_number_check* numbers, byte_buffer* pages,
                        bool find_kinds) {
  run_survey survey;
  scanned.store(0, std::memory_order_relaxed);
  try {
    std::deque<std::string> made;
    scanner records(data, path, true);
    header h = read_header(records, data, path, keep, made);
    std::vector<kind_finder> finders(find_kinds ? h.positions.size() : 0);
    std::size_t expected = h.names.size();
    std::size_t first_row_at = records.position();
    if (records.next()) {
      std::size_t first = records.fields().size();
      if (first > h.names.size()) {
        // Labelled rows are read whole, not in pieces.
        survey.label_fields = first - h.names.size();
        return survey;
      }
      std::optional<row_numbers> numbered;
      if (numbers != nullptr) {
        auto it = std::find(h.names.begin(), h.names.end(), numbers->name);
        if (it != h.names.end()) {
          numbered.emplace(*numbers, static_cast<std::size_t>(it - h.names.begin()));
        }
      }
      std::size_t rows = 0;
      survey.marks.push_back({0, first_row_at});
      // The pages ahead are read in a window at a time.
      constexpr std::size_t window = std::size_t{4} << 20;
      std::size_t populated = records.position();
      do {
        std::span<const std::string_view> fields = records.fields();
        if (fields.size() > expected)
          fail_too_many_fields(path, records.line(), expected, fields.size());
        for (std::size_t k = 0; k < finders.size(); ++k) {
          std::size_t at = h.positions[k];
          if (at < fields.size()) {
            finders[k].add(fields[at]);
          } else {
            finders[k].add_missing();
          }
        }
        if (numbered && !numbered->see(fields, rows)) numbered.reset();
        if ((++rows & (run_survey::mark_rows - 1)) == 0) {
          survey.marks.push_back({rows, records.position()});
          if (pages != nullptr && records.position() + (window / 4) > populated) {
            pages->populate_range(populated, populated + window);
            populated += window;
          }
          if ((rows & 4095) == 0) {
            scanned.store(records.position(), std::memory_order_relaxed);
            if (pages != nullptr) pages->release_before(records.position());
          }
        }
      } while (records.next());
      survey.rows = rows;
    }
    for (std::size_t k = 0; k < h.positions.size(); ++k) {
      survey.names.emplace_back(h.names[h.positions[k]]);
      if (find_kinds) survey.kinds.push_back(finders[k].result());
    }
    // Last, after the names, which may lie in the data, have been copied.
    if (pages != nullptr) pages->release_before(data.size());
  } catch (const error&) {
    rethrow_scanned(data, path);
  }
  return survey;
}

run_survey::mark run_survey::mark_before(std::size_t row) const {
  auto after = std::upper_bound(marks.begin(), marks.end(), row,
                                [](std::size_t r, const mark& m) { return r < m.row; });
  return after == marks.begin() ? mark{0, 0} : *std::prev(after);
}

std::size_t run_survey::offset_after(std::size_t row) const {
  auto at = std::lower_bound(marks.begin(), marks.end(), row,
                             [](const mark& m, std::size_t r) { return m.row < r; });
  return at == marks.end() ? std::numeric_limits<std::size_t>::max() : at->offset;
}

namespace {

// count_rows in ranges; nothing where the run is better counted in order:
// too small, without rows, labelled, failing or cut in fewer than two.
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
  bool check_ids = shape->id_field.has_value();
  run_tasks(starts.size(), threads, [&](std::size_t r) {
    const char* named = mapped_path();
    if (pages != nullptr) pages->make_current(path.c_str());
    ranges[r].start = starts[r];
    std::size_t bound = r + 1 < starts.size() ? starts[r + 1] : data.size();
    try {
      read_range(data, path, *shape, ranges[r], bound, check_ids, pages, false);
    } catch (...) {
      failed[r] = std::current_exception();
    }
    if (pages != nullptr) pages->make_current(named);
  });
  if (!place_ranges(data, path, *shape, starts, ranges, failed, pages)) return std::nullopt;
  run_survey survey;
  if (check_ids) check_row_numbers(ranges, *numbers);
  for (const row_range& range : ranges) {
    for (std::size_t k = 0; k < range.marks.size(); ++k)
      survey.marks.push_back({survey.rows + k * run_survey::mark_rows, range.marks[k]});
    survey.rows += range.rows;
  }
  for (std::size_t at : kept)
    survey.names.emplace_back(shape->names[at]);
  if (pages != nullptr) pages->release_before(data.size());
  return survey;
}

}  // namespace

run_survey count_rows(std::string_view data, const std::string& path, const column_selection& keep,
                      row_number_check* numbers, byte_buffer* pages, std::size_t threads,
                      std::size_t range_bytes) {
  if (std::optional<run_survey> counted =
          count_in_ranges(data, path, keep, numbers, pages, threads, range_bytes))
    return std::move(*counted);
  if (numbers != nullptr) {
    row_number_check fresh;
    fresh.name = numbers->name;
    *numbers = std::move(fresh);
  }
  return survey_table(data, path, keep, numbers, pages, false);
}

row_reader::row_reader(std::string_view data, std::string path, const column_selection& keep,
                       run_survey survey)
    : data_(data), path_(std::move(path)), survey_(std::move(survey)) {
  scanner records(data_, path_);
  header h = read_header(records, data_, path_, keep, made_);
  positions_ = std::move(h.positions);
  expected_ = h.names.size();
  if (positions_.size() != survey_.names.size() || survey_.kinds.size() != positions_.size())
    changed();
}

void row_reader::changed() const {
  throw error::in_file(path_, "the file changed while it was read");
}

table row_reader::read(std::size_t first, std::size_t rows) const {
  first = std::min(first, survey_.rows);
  rows = std::min(rows, survey_.rows - first);
  if (survey_.marks.empty()) changed();
  run_survey::mark mark = survey_.mark_before(first);
  if (mark.offset > data_.size()) changed();
  scanner records(data_, path_, false, mark.offset);
  for (std::size_t r = mark.row; r < first; ++r) {
    if (!records.next()) changed();
  }
  std::vector<column_builder> builders(positions_.size());
  std::vector<column_builder::target> targets;
  for (std::size_t k = 0; k < builders.size(); ++k) {
    builders[k].reserve(rows);
    builders[k].settle(survey_.kinds[k]);
    targets.push_back({&builders[k], positions_[k]});
  }
  for (std::size_t r = 0; r < rows; ++r) {
    if (!records.next() || records.fields().size() > expected_) changed();
    column_builder::feed(records.fields(), targets);
  }
  if (first + rows == survey_.rows && records.next()) changed();
  table piece(rows);
  for (std::size_t k = 0; k < builders.size(); ++k) {
    // A piece's fields that settle otherwise than the whole, which a guess
    // of the kinds would not show by its storage alone.
    settled whole = survey_.kinds[k];
    if (!builders[k].kept_to(whole) || joined_kind(whole, builders[k].kind_so_far()) != whole)
      changed();
    column c = builders[k].finish(survey_.names[k]);
    // A piece without missing cells is of the kind of the whole.
    if (survey_.kinds[k] == settled::booleans_or_missing) c.type = kind::boolean_or_missing;
    piece.push_back(std::move(c));
  }
  return piece;
}

struct piece_reader::numbering {
  row_numbers check;
};

piece_reader::piece_reader(std::string_view data, std::string path, const column_selection& keep,
                           row_number_check* numbers, byte_buffer* pages)
    : data_(data), path_(std::move(path)), pages_(pages), records_(data_, path_, true) {
  header h = read_header(records_, data_, path_, keep, made_);
  positions_ = std::move(h.positions);
  for (std::size_t at : positions_)
    names_.emplace_back(h.names[at]);
  expected_ = h.names.size();
  std::size_t rows_start = records_.position();
  pending_ = records_.next();
  at_end_ = !pending_;
  first_row_bytes_ = std::max<std::size_t>(records_.position() - rows_start, 1);
  if (numbers != nullptr) {
    auto it = std::find(h.names.begin(), h.names.end(), numbers->name);
    if (it != h.names.end()) {
      numbered_ = std::make_unique<numbering>(
          numbering{row_numbers(*numbers, static_cast<std::size_t>(it - h.names.begin()))});
    }
  }
}

piece_reader::~piece_reader() = default;

std::optional<table> piece_reader::next(std::size_t rows) {
  bool first_piece = kinds_.empty() && rows_ == 0;
  std::vector<column_builder> builders(positions_.size());
  std::vector<column_builder::target> targets;
  // Room for the rows that the bytes left seem to hold, for a run shorter
  // than a piece, as a full first row tells them.
  std::size_t left = (data_.size() - records_.position()) / first_row_bytes_ + 2;
  for (std::size_t k = 0; k < builders.size(); ++k) {
    builders[k].reserve(std::min(rows, left + left / 16));
    if (!first_piece) builders[k].settle(kinds_[k]);
    targets.push_back({&builders[k], positions_[k]});
  }
  std::size_t count = 0;
  try {
    for (; count < rows && pending_; ++count) {
      std::span<const std::string_view> fields = records_.fields();
      // Labelled rows are read whole, not in pieces.
      if (fields.size() > expected_) {
        labelled_ = first_piece && rows_ == 0;
        if (labelled_) return std::nullopt;
        fail_too_many_fields(path_, records_.line(), expected_, fields.size());
      }
      column_builder::feed(fields, targets);
      if (numbered_ && !numbered_->check.see(fields, rows_)) numbered_.reset();
      ++rows_;
      pending_ = records_.next();
    }
  } catch (const error&) {
    rethrow_scanned(data_, path_);
  }
  at_end_ = !pending_;
  if (pages_ != nullptr) pages_->release_before(at_end_ ? data_.size() : records_.position());
  table piece(count);
  for (std::size_t k = 0; k < builders.size(); ++k) {
    column_builder& b = builders[k];
    if (b.needs_text_pass()) return std::nullopt;
    settled got = b.kind_so_far();
    if (first_piece) {
      kinds_.push_back(got);
    } else if (joined_kind(kinds_[k], got) != kinds_[k] || !b.kept_to(kinds_[k])) {
      return std::nullopt;
    }
    column c = b.finish(names_[k]);
    if (kinds_[k] == settled::booleans_or_missing) c.type = kind::boolean_or_missing;
    piece.push_back(std::move(c));
  }
  return piece;
}

table read_table(const std::string& path, const column_selection& keep, byte_buffer& buffer,
                 label_check check_labels, row_number_check* numbers) {
  try {
    scanned.store(0, std::memory_order_relaxed);
    read_input(path, buffer);
    return parse_table(buffer.view(), path, keep, check_labels, numbers);
  } catch (const std::bad_alloc&) {
    buffer.clear();
    fail_out_of_memory(path);
  }
}

// A run too large for memory is named, as any failure's object is.
void fail_out_of_memory(const std::string& path) {
  throw error::plain("out of memory while reading '" + path + "'");
}

table read_table(const std::string& path, const column_selection& keep) {
  byte_buffer buffer;
  return read_table(path, keep, buffer);
}

}  // namespace quenlay
