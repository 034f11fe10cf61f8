// Runs for the reader's tests: random runs that are hard to read from the
// middle, and tables and row-number checks as text that tells them apart.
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

// A run whose columns change kind at a random row, with the fields that
// make reading from the middle of a file hard: quoted line breaks, blank
// lines, CR LF, short rows and "-0".
inline std::string random_run(std::mt19937& rng, std::size_t rows, bool labelled) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* header = "ID,A,B,C,D,E\n";
  std::string out = header;
  std::size_t turn[5];
  for (std::size_t& t : turn)
    t = pick(rows + 1);
  const char* ends[] = {"\n", "\r\n"};
  const char* eol = ends[pick(2)];
  std::size_t id_off = pick(4) == 0 ? pick(rows + 1) : rows + 1;
  for (std::size_t r = 0; r < rows; ++r) {
    std::string row;
    if (labelled) row += (r == 0 || pick(3) != 0) ? "n" + std::to_string(r) + "," : ",";
    row += r == id_off ? "x" : (pick(9) == 0 ? std::to_string(r) + ".0" : std::to_string(r));
    // A: integers, a missing cell after the turn, sometimes "-0".
    row += "," + (r >= turn[0] && pick(3) == 0 ? std::string("NA")
                                               : (pick(7) == 0 ? "-0" : std::to_string(pick(50))));
    // B: integers, then reals.
    row += "," + (r >= turn[1] ? std::to_string(pick(100)) + ".5" : std::to_string(pick(100)));
    // C: booleans, then a number, which makes the column text.
    row += "," + std::string(r == turn[2] ? "7" : (pick(2) != 0 ? "True" : "false"));
    // D: quoted texts with line breaks and quotes, or a plain number.
    const char* texts[] = {"\"a\nb\"", "\"x,\"\"y\"\"\"", "\"c\r\nd\"", "12", "\"\"", "plain"};
    row += "," + std::string(r >= turn[3] ? texts[pick(6)] : "3");
    // E: often absent (a short row), else an integer or after the turn a text.
    if (pick(4) != 0 || (labelled && r == 0))
      row += "," + (r >= turn[4] ? std::string("t") : std::to_string(r));
    out += row + eol;
    if (pick(20) == 0) out += std::string(pick(2) != 0 ? "  " : "") + eol;  // a blank line
  }
  return out;
}

}  // namespace quenlay::test
