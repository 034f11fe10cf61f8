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

// The run in `data` read in ranges of rows, as a large run is read on threads.
inline table read_in_ranges(std::string_view data, const std::string& path, row_number_check& ids,
                            std::size_t threads, std::size_t range_bytes) {
  return parse_table_on(data, path, {}, nullptr, &ids, nullptr, threads, range_bytes);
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
