#include "table/reader.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "table/error.h"
#include "table/field.h"
#include "table/input.h"
#include "table/scanner.h"

namespace quenlay {

bool column_selection::wants(std::string_view name) const {
  return all || std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> name_columns(std::span<const std::string_view> header) {
  std::vector<std::string> names;
  names.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    names.emplace_back(header[i].empty() ? "Unnamed: " + std::to_string(i)
                                         : std::string(header[i]));
  }
  std::unordered_set<std::string> in_header(names.begin(), names.end());
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, std::size_t> next_number;
  for (std::string& name : names) {
    if (taken.insert(name).second) continue;
    std::size_t& n = next_number.try_emplace(name, 1).first->second;
    std::string candidate;
    do {
      candidate = name + "." + std::to_string(n++);
    } while (in_header.count(candidate) != 0 || taken.count(candidate) != 0);
    taken.insert(candidate);
    name = std::move(candidate);
  }
  return names;
}

namespace {

// Label builder j takes field j, then header column i takes field
// labels.size() + i; a null builder takes none.
std::vector<column_builder::target> targets_of(const std::vector<column_builder*>& labels,
                                               const std::vector<column_builder*>& columns) {
  std::vector<column_builder::target> targets;
  for (std::size_t j = 0; j < labels.size(); ++j) {
    if (labels[j] != nullptr) targets.push_back({labels[j], j});
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != nullptr) targets.push_back({columns[i], labels.size() + i});
  }
  return targets;
}

// Builders that gave up typing, restarted as text; null for the others.
std::vector<column_builder*> restart_late(const std::vector<column_builder*>& builders, bool& any) {
  std::vector<column_builder*> late(builders.size(), nullptr);
  for (std::size_t i = 0; i < builders.size(); ++i) {
    if (builders[i] != nullptr && builders[i]->needs_text_pass()) {
      builders[i]->restart_as_text();
      late[i] = builders[i];
      any = true;
    }
  }
  return late;
}

}  // namespace

table parse_table(std::string_view data, const std::string& path, const column_selection& keep) {
  std::vector<std::string> names;
  std::vector<column_builder> builders;
  std::vector<column_builder*> selected;
  std::vector<column_builder> label_builders;
  std::vector<column_builder*> labels;
  std::size_t rows = 0;
  try {
    scanner records(data, path, true);
    if (!records.next()) throw error::in_file(path, "no header line");
    names = name_columns(records.fields());
    std::size_t header_line_end = records.position();

    builders.resize(names.size());
    selected.assign(names.size(), nullptr);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (keep.wants(names[i])) selected[i] = &builders[i];
    }

    std::size_t expected = names.size();
    if (records.next()) {
      std::size_t first = records.fields().size();
      if (first > names.size()) {
        // Extra leading fields in the first data row label the rows.
        label_builders.resize(first - names.size());
        for (column_builder& b : label_builders)
          labels.push_back(&b);
        expected = first;
      }
      // Size the storage from the first row's length, to spare regrowth;
      // only from a full row, which has at least a byte a field, so that a
      // short one cannot inflate the guess past eight bytes a file byte.
      if (first >= names.size()) {
        std::size_t row_bytes = std::max<std::size_t>(records.position() - header_line_end, 1);
        std::size_t estimate = (data.size() - header_line_end) / row_bytes + 16;
        for (column_builder* b : selected) {
          if (b != nullptr) b->reserve(estimate);
        }
      }
      std::vector<column_builder::target> targets = targets_of(labels, selected);
      do {
        std::size_t n = records.fields().size();
        if (n > expected) {
          throw error::at_line(
              path, records.line(),
              "expected " + std::to_string(expected) + " fields, saw " + std::to_string(n));
        }
        column_builder::feed(records.fields(), targets);
        ++rows;
      } while (records.next());
    }
  } catch (const error&) {
    // The bytes are checked as they are scanned, yet a file that is not
    // UTF-8 is reported as such, whatever in it fails first.
    if (std::size_t bad = find_invalid_utf8(data); bad != std::string_view::npos) {
      throw invalid_utf8(path, data, bad);
    }
    throw;
  }

  // A column that turned text after holding other values has lost its
  // fields' text: read them once more, for those columns only.
  bool any_late = false;
  std::vector<column_builder*> late_labels = restart_late(labels, any_late);
  std::vector<column_builder*> late_columns = restart_late(selected, any_late);
  if (any_late) {
    scanner again(data, path);
    again.next();  // the header
    std::size_t rows_again = 0;
    std::vector<column_builder::target> targets = targets_of(late_labels, late_columns);
    for (; again.next(); ++rows_again)
      column_builder::feed(again.fields(), targets);
    // A mapped file that another program rewrites can read differently twice.
    if (rows_again != rows) throw error::in_file(path, "the file changed while it was read");
  }

  table result(rows);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (selected[i] != nullptr) result.push_back(selected[i]->finish(std::move(names[i])));
  }
  if (!label_builders.empty()) {
    auto l = std::make_shared<row_labels>();
    for (column_builder& b : label_builders)
      l->fields.push_back(b.finish({}));
    result.set_labels(std::move(l));
  }
  return result;
}

table read_table(const std::string& path, const column_selection& keep, byte_buffer& buffer) {
  try {
    read_input(path, buffer);
    return parse_table(buffer.view(), path, keep);
  } catch (const std::bad_alloc&) {
    // A run too large for memory is named, as any failure's object is.
    buffer.clear();
    throw error::general("out of memory while reading '" + path + "'");
  }
}

table read_table(const std::string& path, const column_selection& keep) {
  byte_buffer buffer;
  return read_table(path, keep, buffer);
}

}  // namespace quenlay
