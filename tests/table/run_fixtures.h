// The reader's tests' helpers: a run read in ranges as production reads it, and
// tables and row-number checks as text that tells them apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "support/cells.h"
#include "table/ranges.h"
#include "table/reader.h"
#include "table/row_numbers.h"
#include "table/table.h"
#include "threads.h"

namespace quenlay::test {

// The run in `data` read in ranges of rows as the driver reads a large
// run: planned, cut, its ranges read on the threads, finished; in order
// when it is not planned.
inline table read_in_ranges(std::string_view data, const std::string& path, row_number_check& ids,
                            std::size_t threads, std::size_t range_bytes) {
  // The plan keeps the selection until it is finished.
  const column_selection all;
  std::unique_ptr<ranged_read> plan =
      ranged_read::plan(data, path, all, nullptr, &ids, nullptr, range_bytes);
  if (!plan) return parse_table(data, path, {}, nullptr, &ids);
  plan->cut(std::max<std::size_t>(2, 4 * threads));
  run_tasks(plan->ranges(), threads, [&](std::size_t r) { plan->read(r); });
  return plan->finish(threads);
}

// A table as text that tells every name, kind and cell apart.
inline std::string dump(const table& t) {
  std::string out = "rows " + std::to_string(t.rows()) + "\n";
  auto add = [&](const column& c) {
    out += c.name + " " + kind_name(c.type) + ":";
    for (const std::string& cell : cells_of(c))
      out += " " + cell;
    out += "\n";
  };
  for (const column& c : t.columns())
    add(c);
  if (t.labels()) {
    for (const column& c : t.labels()->fields)
      add(c);
  }
  return out;
}

inline std::string check_of(const row_number_check& ids) {
  if (!ids.found) return "agrees";
  return std::to_string(ids.row) + (ids.missing ? " missing " : " ") + ids.field;
}

}  // namespace quenlay::test
