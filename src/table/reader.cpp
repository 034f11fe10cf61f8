#include "table/reader.h"

#include <algorithm>
#include <atomic>
#include <deque>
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
class row_numbers {
 public:
  row_numbers(row_number_check& check, std::size_t field) : check_(check), field_(field) {}

  // Sees row `row`'s fields; false once a row disagrees, which ends the check.
  bool see(std::span<const std::string_view> fields, std::size_t row) {
    std::string_view got = field_ < fields.size() ? fields[field_] : std::string_view();
    bool agrees = same_digits(got) || is_number(got, row);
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
  static bool is_number(std::string_view field, std::size_t row) {
    std::int64_t integer;
    bool negative;
    if (parse_integer(field, integer, negative)) {
      return integer >= 0 && static_cast<std::uint64_t>(integer) == row;
    }
    double real;
    return parse_real(field, real) && real == static_cast<double>(row);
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
    digits_[--first_] = '1';
  }

  row_number_check& check_;
  std::size_t field_;
  char digits_[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '0'};
  std::size_t first_ = sizeof digits_ - 1;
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
                  label_check check_labels, row_number_check* numbers) {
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
        if ((++rows & 4095) == 0) scanned.store(records.position(), std::memory_order_relaxed);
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

run_survey survey_table(std::string_view data, const std::string& path,
                        const column_selection& keep, row_number_check* numbers,
                        byte_buffer* pages) {
  run_survey survey;
  scanned.store(0, std::memory_order_relaxed);
  try {
    std::deque<std::string> made;
    scanner records(data, path, true);
    header h = read_header(records, data, path, keep, made);
    std::vector<kind_finder> finders(h.positions.size());
    std::size_t expected = h.names.size();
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
        if ((++rows & 4095) == 0) {
          scanned.store(records.position(), std::memory_order_relaxed);
          if (pages != nullptr) pages->release_before(records.position());
        }
      } while (records.next());
      survey.rows = rows;
    }
    for (std::size_t k = 0; k < finders.size(); ++k) {
      survey.names.emplace_back(h.names[h.positions[k]]);
      survey.kinds.push_back(finders[k].result());
    }
    // Last, after the names, which may lie in the data, have been copied.
    if (pages != nullptr) pages->release_before(data.size());
  } catch (const error&) {
    rethrow_scanned(data, path);
  }
  return survey;
}

row_reader::row_reader(std::string_view data, std::string path, const column_selection& keep,
                       run_survey survey)
    : records_(data, path), path_(std::move(path)), survey_(std::move(survey)) {
  header h = read_header(records_, data, path_, keep, made_);
  positions_ = std::move(h.positions);
  expected_ = h.names.size();
  if (positions_.size() != survey_.names.size()) changed();
}

void row_reader::changed() const {
  throw error::in_file(path_, "the file changed while it was read");
}

table row_reader::next(std::size_t rows) {
  rows = std::min(rows, survey_.rows - rows_read_);
  std::vector<column_builder> builders(positions_.size());
  std::vector<column_builder::target> targets;
  for (std::size_t k = 0; k < builders.size(); ++k) {
    builders[k].reserve(rows);
    builders[k].settle(survey_.kinds[k]);
    targets.push_back({&builders[k], positions_[k]});
  }
  for (std::size_t r = 0; r < rows; ++r) {
    if (!records_.next() || records_.fields().size() > expected_) changed();
    column_builder::feed(records_.fields(), targets);
  }
  rows_read_ += rows;
  if (rows_read_ == survey_.rows && records_.next()) changed();
  table piece(rows);
  for (std::size_t k = 0; k < builders.size(); ++k) {
    if (!builders[k].kept_to(survey_.kinds[k])) changed();
    column c = builders[k].finish(survey_.names[k]);
    // A piece without missing cells is of the kind of the whole.
    if (survey_.kinds[k] == settled::booleans_or_missing) c.type = kind::boolean_or_missing;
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
