#include "table/reader.h"

#include <deque>
#include <memory>
#include <vector>

#include "error.h"
#include "table/field.h"
#include "table/records.h"
#include "table/scanner.h"

namespace quenlay {

std::size_t bytes_scanned_in_run() {
  return detail::scanned.load(std::memory_order_relaxed);
}

// A run too large for memory is named, as any failure's object is.
void fail_out_of_memory(const std::string& path) {
  throw error::out_of_memory(path);
}

namespace {

// Builder j of `labels` takes field j, then builder k of `columns` takes
// field labels.size() + positions[k]; a null builder takes none.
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

table parse_table(std::string_view data, const std::string& path, const column_selection& keep,
                  label_check check_labels, row_number_check* numbers, byte_buffer* pages) {
  // Header names as views, and builders for the kept columns only: a
  // column that is not kept costs a few words, however wide the header.
  run_header h;
  // Builders stay put in a deque and are given back one by one as their
  // columns are finished, so that builders and columns are not all held
  // at once.
  std::deque<column_builder> builders;
  std::deque<column_builder> label_builders;
  std::size_t rows = 0;
  try {
    scanner records(data, path, true);
    h = read_run_header(records, data, path, keep, check_labels, numbers);
    builders.resize(h.positions.size());
    if (h.has_rows) {
      label_builders.resize(h.label_fields);
      // Size the storage from the first row's length, to spare regrowth.
      if (std::size_t room = h.room_for(data.size() - h.rows_start); room != 0) {
        for (column_builder& b : builders)
          b.reserve(room);
      }
      std::vector<column_builder::target> targets =
          targets_of(pointers_to(label_builders), pointers_to(builders), h.positions);
      numbers_sink numbered;
      if (h.number_field) numbered.numbers.emplace(*numbers, *h.number_field);
      record_walk walk{.path = path, .expected = h.expected, .progress = true, .pages = pages};
      if (pages != nullptr) walk.give_back = record_walk::release::before;
      builders_sink built{targets};
      rows = walk_records(records, walk, true, h.rows_start, built, numbered).rows;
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
    std::vector<column_builder::target> targets =
        targets_of(late_labels, late_columns, h.positions);
    builders_sink built{targets};
    std::size_t rows_again =
        walk_records(again, {.path = path}, false, again.position(), built).rows;
    // A mapped file that another program rewrites can read differently twice.
    if (rows_again != rows) fail_changed(path);
  }

  table result(rows);
  for (std::size_t position : h.positions) {
    result.push_back(builders.front().finish(std::string(h.names[position])));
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

}  // namespace quenlay
