/*
 * Matches the rows of a run to the rows of the master. Run labels and master keys both go through
 * label_of(), so that the two sides compare by value whatever kind their columns have.
 * place_by_key() does the placing: it turns each master key into a run row, by number when the run
 * has no labels and through an index of them otherwise, then gathers the cells in that order. Rows
 * found through labels stay in the master_keys for later columns.
 */
#include "labels.h"

#include <cmath>
#include <unordered_map>

#include "error.h"
#include "table/real_text.h"

namespace quenlay {

label label_of(const cell& c) {
  if (c.missing) return std::monostate{};
  switch (c.type) {
    case kind::integer:
      return c.integer;
    case kind::real:
      // A whole real is the integer it equals, so 3.0 finds 3.
      if (std::trunc(c.real) == c.real && c.real >= -0x1p63 && c.real < 0x1p63) {
        // The range test keeps this cast defined: 2^63 does not fit, and an infinity equals its
        // own trunc() but fails the bounds. NaN fails the first comparison and stays a real.
        return static_cast<std::int64_t>(c.real);
      }
      return c.real;
    case kind::boolean:
    case kind::boolean_or_missing:
      return c.boolean;
    case kind::text:
      return std::string(c.text);
  }
  return std::monostate{};
}

std::shared_ptr<const run_labels> labels_of(const table& run) {
  if (!run.labels()) return nullptr;
  auto ids = std::make_shared<run_labels>();
  const std::vector<column>& fields = run.labels()->fields;
  ids->width = fields.size();
  // Labels of any other width stay empty with just the width recorded, and place_by_key() fails on
  // that width before it would index them.
  if (ids->width == 1) {
    ids->labels.reserve(fields[0].size());
    for (std::size_t r = 0; r < fields[0].size(); ++r)
      ids->labels.push_back(label_of(fields[0].at(r)));
  }
  return ids;
}

void require_one_label_field(std::size_t fields, const std::string& path) {
  if (fields != 1) {
    throw error::in_file(path, "rows are labelled by " + std::to_string(fields) +
                                   " fields, which cannot match a single \"ID\"");
  }
}

bool is_positional(const column& key) {
  if (key.type != kind::integer) return false;
  for (std::size_t r = 0; r < key.size(); ++r) {
    if (key.integers()[r] != static_cast<std::int64_t>(r)) return false;
  }
  return true;
}

master_keys keys_of(const table& master) {
  // The master must already have its row key; the result points at that column and must not
  // outlive it.
  const column& key = *master.key();
  return {&key, is_positional(key)};
}

namespace {

std::string describe(const label& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    char buf[max_real_chars];
    return std::string(buf, format_real(buf, *d));
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const auto* s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
  return "(missing)";
}

}  // namespace

const std::vector<label>& labels_or_numbers(const run_column& c, std::vector<label>& numbers) {
  // The result refers to the run's own labels or to `numbers`, so both must live as long as it is
  // used.
  if (c.labels) return c.labels->labels;
  numbers.resize(c.cells.size());
  for (std::size_t r = 0; r < numbers.size(); ++r)
    numbers[r] = static_cast<std::int64_t>(r);
  return numbers;
}

void require_single_labels(const run_column& c) {
  if (c.labels) require_one_label_field(c.labels->width, c.path);
}

std::unordered_map<label, std::size_t> index_labels(const std::vector<label>& labels,
                                                    const std::string& path) {
  std::unordered_map<label, std::size_t> index;
  index.reserve(labels.size());
  for (std::size_t r = 0; r < labels.size(); ++r) {
    // Skipped ahead of the duplicate test, so several rows without a label are no failure.
    if (std::holds_alternative<std::monostate>(labels[r])) continue;
    if (!index.emplace(labels[r], r).second) {
      throw error::in_file(path, "the row label " + describe(labels[r]) + " appears twice");
    }
  }
  return index;
}

namespace {

// The run row that a master key names, read as a row number.
std::size_t row_of_key(const cell& key, std::size_t rows) {
  if (key.missing) return no_row;
  if (key.type == kind::integer) {
    return key.integer >= 0 && static_cast<std::uint64_t>(key.integer) < rows
               ? static_cast<std::size_t>(key.integer)
               : no_row;
  }
  // With 5 rows, 3.0 gives row 3, while 2.5, -1.0 and 5.0 give no_row; NaN differs from its own
  // trunc() and gives no_row too.
  if (key.type == kind::real && std::trunc(key.real) == key.real && key.real >= 0 &&
      key.real < static_cast<double>(rows)) {
    return static_cast<std::size_t>(key.real);
  }
  return no_row;
}

}  // namespace

bool any_key_is_a_row_number(const column& key) {
  // 2^62 converts to double exactly, so integer and real keys meet the same bound in row_of_key().
  constexpr std::size_t longest = static_cast<std::size_t>(1) << 62;
  for (std::size_t r = 0; r < key.size(); ++r) {
    if (row_of_key(key.at(r), longest) != no_row) return true;
  }
  return false;
}

column place_by_key(run_column source, const master_keys& keys) {
  const column& key = *keys.key;
  std::size_t n = key.size();
  if (!source.labels) {
    // Keys 0..n-1 pick rows 0..n-1: the column itself, cut or padded.
    if (keys.positional) return fit_to_rows(std::move(source.cells), n);
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i)
      rows[i] = row_of_key(key.at(i), source.cells.size());
    return gather(source.cells, rows);
  }
  require_single_labels(source);
  // Found by address, so the rows are reused only by columns that share one run_labels object. A
  // miss adds to the map although the keys are const, so calls sharing one master_keys must not
  // run at the same time.
  auto picked = keys.rows_by_labels.find(source.labels.get());
  if (picked == keys.rows_by_labels.end()) {
    auto index = index_labels(source.labels->labels, source.path);
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Run labels 10, 20, 30 and master keys 30, 5, 10 give rows 2, no_row, 0. A missing key
      // finds nothing, as index_labels() leaves missing labels out.
      auto it = index.find(label_of(key.at(i)));
      rows[i] = it == index.end() ? no_row : it->second;
    }
    picked =
        keys.rows_by_labels
            .emplace(source.labels.get(), master_keys::picked_rows{source.labels, std::move(rows)})
            .first;
  }
  return gather(source.cells, picked->second.rows);
}

}  // namespace quenlay
