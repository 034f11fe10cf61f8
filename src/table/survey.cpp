/*
 * Counts the rows of a run and notes where every so many of them begin, so that a later read can
 * start near a given row. count_rows first tries to count in ranges and otherwise falls back on
 * survey_table, which walks the data once in order. mark_before and offset_after bisect the marks,
 * which must stay in ascending row order.
 */
#include "table/survey.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "error.h"
#include "table/ranges.h"
#include "table/records.h"
#include "table/scanner.h"

namespace quenlay {

// survey_table multiplies by the namespace's constant, while users of the class see its own; if
// they differed, marks would name the wrong rows.
static_assert(run_survey::mark_rows == mark_rows);

run_survey survey_table(std::string_view data, const std::string& path,
                        const column_selection& keep, row_number_check* numbers, byte_buffer* pages,
                        bool find_kinds) {
  run_survey survey;
  detail::scanned.store(0, std::memory_order_relaxed);
  try {
    scanner records(data, path, true);
    run_header h = read_run_header(records, data, path, keep, nullptr, numbers);
    std::vector<kind_finder> finders(find_kinds ? h.positions.size() : 0);
    if (h.has_rows) {
      // Labelled rows are read whole, not in pieces.
      if (h.label_fields != 0) {
        // Only label_fields is set on this return: rows stays 0 and names empty, so callers must
        // test label_fields first.
        survey.label_fields = h.label_fields;
        return survey;
      }
      numbers_sink numbered;
      if (h.number_field) numbered.numbers.emplace(*numbers, *h.number_field);
      std::vector<std::size_t> marks;
      record_walk walk{.path = path, .expected = h.expected, .progress = true, .pages = pages};
      if (pages != nullptr) {
        walk.give_back = record_walk::release::before;
        walk.populate = true;
      }
      finders_sink found{finders, h.positions};
      marks_sink marked{marks};
      survey.rows = walk_records(records, walk, true, h.rows_start, found, numbered, marked).rows;
      survey.marks.reserve(marks.size());
      // The offsets come without row numbers, which follow from their place: marks[2] belongs to
      // row 256.
      for (std::size_t k = 0; k < marks.size(); ++k)
        survey.marks.push_back({k * mark_rows, marks[k]});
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
  // With marks at rows 0, 128 and 256, row 128 finds the mark at 256 and steps back to 128; row
  // 127 gives 0.
  auto after = std::upper_bound(marks.begin(), marks.end(), row,
                                [](std::size_t r, const mark& m) { return r < m.row; });
  return after == marks.begin() ? mark{0, 0} : *std::prev(after);
}

std::size_t run_survey::offset_after(std::size_t row) const {
  // With the same marks, row 128 finds its own and row 129 the one at 256.
  auto at = std::lower_bound(marks.begin(), marks.end(), row,
                             [](const mark& m, std::size_t r) { return m.row < r; });
  return at == marks.end() ? std::numeric_limits<std::size_t>::max() : at->offset;
}

run_survey count_rows(std::string_view data, const std::string& path, const column_selection& keep,
                      row_number_check* numbers, byte_buffer* pages, std::size_t threads,
                      std::size_t range_bytes) {
  if (std::optional<run_survey> counted =
          count_in_ranges(data, path, keep, numbers, pages, threads, range_bytes))
    return std::move(*counted);
  // The attempt in ranges was handed numbers too, so its state is dropped before the rows are
  // checked again from the first.
  if (numbers != nullptr) {
    row_number_check fresh;
    fresh.name = numbers->name;
    fresh.mark_header = numbers->mark_header;
    *numbers = std::move(fresh);
  }
  return survey_table(data, path, keep, numbers, pages, false);
}

}  // namespace quenlay
