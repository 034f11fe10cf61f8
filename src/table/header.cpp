#include "table/header.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "error.h"
#include "table/missing_column.h"

namespace quenlay {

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

std::size_t run_header::room_for(std::size_t bytes) const {
  if (first_fields < names.size()) return 0;
  std::size_t estimate = bytes / first_row_bytes;
  return estimate + estimate / 16 + 2;
}

run_header read_run_header(scanner& records, std::string_view data, const std::string& path,
                           const column_selection& keep, label_check check_labels,
                           row_number_check* numbers) {
  if (!records.next()) throw error::in_file(path, "no header line");
  run_header h;
  // Unquoted fields lie in `data`; the scanner reuses the room of the
  // others at the next record, so they are kept here.
  std::vector<std::string_view> fields(records.fields().begin(), records.fields().end());
  for (std::string_view& field : fields) {
    if (field.data() < data.data() || field.data() > data.data() + data.size())
      field = h.made.emplace_back(field);
  }
  h.names = column_names(std::move(fields), h.made);
  for (const std::string& name : keep.required) {
    if (std::find(h.names.begin(), h.names.end(), name) == h.names.end())
      throw error::in_file(path, missing_column(name, h.names));
  }
  for (std::size_t i = 0; i < h.names.size(); ++i) {
    if (keep.wants(h.names[i])) h.positions.push_back(i);
  }
  if (numbers != nullptr) {
    if (numbers->mark_header != nullptr) numbers->header_mark = numbers->mark_header(h.names);
    numbers->open_end = !data.empty() && data.back() != '\n';
  }
  h.rows_start = records.position();
  h.expected = h.names.size();
  h.has_rows = records.next();
  if (!h.has_rows) return h;
  h.first_fields = records.fields().size();
  h.first_row_bytes = std::max<std::size_t>(records.position() - h.rows_start, 1);
  if (h.first_fields > h.names.size()) {
    // Extra leading fields in the first data row label the rows; a width
    // that the caller cannot use fails before any is typed.
    if (check_labels != nullptr) check_labels(h.first_fields - h.names.size(), path);
    h.label_fields = h.first_fields - h.names.size();
    h.expected = h.first_fields;
  } else if (numbers != nullptr) {
    auto it = std::find(h.names.begin(), h.names.end(), numbers->name);
    if (it != h.names.end()) h.number_field = static_cast<std::size_t>(it - h.names.begin());
  }
  return h;
}

}  // namespace quenlay
