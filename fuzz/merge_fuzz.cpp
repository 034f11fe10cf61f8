// Two to six runs through the driver's steps, in memory: reading (with the
// driver's label check), gathering the statistics, keying, assembling and
// writing. Only a quenlay::error may stop them, and its diagnostic is one
// printable line. A master that is written reads back with the shape it
// must have: its row count, 4n + 8 columns and the first run's own, their
// header names, the first run's key and own columns as that run gave them.
// Every block cell is the cell of the run row that the master's key picks
// (by label, or by row number), or missing. Where a run's rows are numbered
// and as many as the master's, whose keys are its row numbers, its block
// columns are its columns unchanged; where all runs are so and hold
// integers or booleans, the counts are their sums.
//
// The input is cut into runs at each 0xFF byte, which is never part of UTF-8
// text and so never part of a run that reads; bytes after a sixth are unused.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "checks.h"
#include "error.h"
#include "merge.h"
#include "table/reader.h"
#include "table/scanner.h"
#include "table/writer.h"

namespace quenlay::fuzz {
namespace {

// Run names as typed: they become parts of column names, which are then
// quoted on output where a comma, a quote or a line break asks for it, and
// parts of diagnostics, which must show their control characters escaped.
const char* const run_names[] = {"run1.csv",           "b,2.csv",       "c \"3\".csv",
                                 "runs/d\xC3\xA9.csv", "e\r\nfive.csv", "f\tsix.csv"};
constexpr std::size_t max_runs = std::size(run_names);

// What the driver's steps give, kept for the checks.
struct merged {
  std::vector<std::string> files;
  std::vector<table> runs;  // each run as read: the first whole, the others' statistics
  table master;
  std::string text;

  const table& first() const { return runs.front(); }
};

// As run() in Quenlay.cpp, but from memory and into memory.
std::optional<merged> merge(const std::vector<std::string_view>& runs) {
  merged m;
  for (std::size_t i = 0; i < runs.size(); ++i)
    m.files.emplace_back(run_names[i]);
  try {
    statistics stats;
    const column_selection statistics_only = column_selection::only(statistic_names());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      bool first = i == 0;
      table t = parse_table(runs[i], m.files[i], first ? column_selection{} : statistics_only,
                            require_one_label_field);
      m.runs.push_back(t);
      take_statistics(stats, t, m.files[i]);
      if (first) m.master = std::move(t);
    }
    if (m.master.find("ID") == nullptr) throw error::in_file(m.files[0], "no column \"ID\"");
    m.master.set_row_key("ID");
    assemble(m.master, m.files, std::move(stats));
    m.text = format_table(m.master);
  } catch (const error& e) {
    expect_printable(e);
    return std::nullopt;
  }
  return m;
}

// The first run's columns but "ID", in order: the master's own columns.
std::vector<const column*> own_columns(const table& first) {
  std::vector<const column*> own;
  for (const column& c : first.columns()) {
    if (c.name != "ID") own.push_back(&c);
  }
  return own;
}

const char* const block_statistics[] = {"Mean (Beta * BL) NZ", "Mean Non 1 Scalar", "Z (Beta * BL)",
                                        "Z Scalar"};

std::vector<std::string> expected_header(const merged& m) {
  std::vector<std::string> names = {"ID", "No Sig Betas", "No Sig Nodes"};
  const char* const separators[] = {"    ", "   ", "  ", " "};
  for (std::size_t b = 0; b < 4; ++b) {
    names.emplace_back(separators[b]);
    for (const std::string& f : m.files)
      names.push_back(block_name(block_statistics[b], f));
  }
  names.emplace_back("");
  for (const column* c : own_columns(m.first()))
    names.push_back(c->name);
  return names;
}

void check_header(const merged& m) {
  scanner records(m.text, "master.csv");
  if (!records.next()) fail("the master has no header line");
  std::vector<std::string> want = expected_header(m);
  auto got = records.fields();
  if (got.size() != want.size()) {
    fail("the master's header has " + std::to_string(got.size()) + " fields, expected " +
         std::to_string(want.size()));
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) {
      fail("header field " + std::to_string(i) + " is [" + std::string(got[i]) + "], expected [" +
           want[i] + "]");
    }
  }
}

// A first run without rows takes its rows from the last run that has some.
std::size_t expected_rows(const merged& m) {
  if (m.first().rows() > 0) return m.first().rows();
  for (std::size_t i = m.runs.size(); i-- > 1;) {
    if (m.runs[i].rows() > 0) return m.runs[i].rows();
  }
  return 0;
}

// A run whose rows are numbered and as many as the master's, whose keys are
// the row numbers: its columns are placed unchanged.
bool placed_unchanged(const table& run, const table& master) {
  return !run.labels() && run.rows() == master.rows() && is_positional(*master.key());
}

// The run row that the master's key picks on each master row: for a
// labelled run, the row whose label equals the key; for a numbered one, the
// key read as a row number (an integer or a whole real, in range). no_row
// where there is none.
std::vector<std::size_t> picked_rows(const table& run, const column& key) {
  std::vector<std::size_t> rows(key.size(), no_row);
  if (run.labels()) {
    const column& labels = run.labels()->fields.at(0);
    std::map<label, std::size_t> index;
    for (std::size_t r = 0; r < labels.size(); ++r) {
      label l = label_of(labels.at(r));
      if (!std::holds_alternative<std::monostate>(l)) index.emplace(std::move(l), r);
    }
    for (std::size_t k = 0; k < key.size(); ++k) {
      label l = label_of(key.at(k));
      auto it = std::holds_alternative<std::monostate>(l) ? index.end() : index.find(l);
      if (it != index.end()) rows[k] = it->second;
    }
    return rows;
  }
  auto run_rows = static_cast<double>(run.rows());
  for (std::size_t k = 0; k < key.size(); ++k) {
    cell c = key.at(k);
    if (c.missing) continue;
    if (c.type == kind::integer && c.integer >= 0 &&
        static_cast<std::uint64_t>(c.integer) < run.rows()) {
      rows[k] = static_cast<std::size_t>(c.integer);
    } else if (c.type == kind::real && std::trunc(c.real) == c.real && c.real >= 0 &&
               c.real < run_rows) {
      rows[k] = static_cast<std::size_t>(c.real);
    }
  }
  return rows;
}

// A placed cell against its source: the same value, in the kind that missing
// cells may have brought (an integer held as a real, a boolean among missing).
bool same_value(const cell& placed, const cell& source) {
  if (placed.missing || source.missing) return placed.missing == source.missing;
  if (source.type == kind::integer && placed.type == kind::real) {
    return placed.real == static_cast<double>(source.integer);
  }
  if (source.type == kind::boolean && placed.type == kind::boolean_or_missing) {
    return placed.boolean == source.boolean;
  }
  return same_cell(placed, source);
}

// Every block cell is the cell of its run's row that the key picks, or
// missing where the key picks none.
void check_placement(const merged& m) {
  const column& key = *m.master.key();
  for (std::size_t i = 0; i < m.runs.size(); ++i) {
    std::vector<std::size_t> rows = picked_rows(m.runs[i], key);
    for (const char* statistic : block_statistics) {
      const column* block = m.master.find(block_name(statistic, m.files[i]));
      if (block == nullptr) fail("no block column for " + std::string(statistic));
      if (block->size() != rows.size()) fail(block->name + " is not as long as the master");
      const column& source = *m.runs[i].find(statistic);
      cell none;  // missing
      for (std::size_t r = 0; r < rows.size(); ++r) {
        cell placed = block->at(r);
        cell want = rows[r] == no_row ? none : source.at(rows[r]);
        if (!same_value(placed, want)) {
          fail(block->name + ", row " + std::to_string(r) + ": " + describe(placed) +
               ", expected " + describe(want) + " from run row " +
               (rows[r] == no_row ? std::string("none") : std::to_string(rows[r])));
        }
      }
    }
  }
}

// The count when every run is placed unchanged and holds integers or
// booleans, summed in run order as the merge does: two boolean columns give
// their "or", anything else the integer sum. None for other runs. A sum that
// overflows the merge must have refused.
std::optional<column> expected_count(const merged& m, const std::string& statistic) {
  for (const table& run : m.runs) {
    kind k = run.find(statistic)->type;
    if (!placed_unchanged(run, m.master) || (k != kind::integer && k != kind::boolean)) {
      return std::nullopt;
    }
  }
  auto value = [](const column& c, std::size_t r) -> std::int64_t {
    return c.type == kind::integer ? c.integers()[r] : c.booleans()[r];
  };
  const column& first = *m.first().find(statistic);
  bool boolean = first.type == kind::boolean;
  std::vector<std::int64_t> sums(m.master.rows());
  for (std::size_t r = 0; r < sums.size(); ++r)
    sums[r] = value(first, r);
  for (std::size_t i = 1; i < m.runs.size(); ++i) {
    const column& c = *m.runs[i].find(statistic);
    bool both_boolean = boolean && c.type == kind::boolean;
    for (std::size_t r = 0; r < sums.size(); ++r) {
      if (both_boolean) {
        sums[r] |= value(c, r);
      } else if (__builtin_add_overflow(sums[r], value(c, r), &sums[r])) {
        fail("the sum of " + statistic + " overflows on row " + std::to_string(r) + " unrefused");
      }
    }
    boolean = both_boolean;
  }
  if (boolean) return column::of_booleans({}, std::vector<std::uint8_t>(sums.begin(), sums.end()));
  return column::of_integers({}, std::move(sums));
}

void check_counts(const merged& m, const table& back) {
  const std::tuple<std::size_t, const char*, const char*> counts[] = {
      {1, "No Sig Betas", "Sig (Beta * BL)"}, {2, "No Sig Nodes", "Sig Scalar"}};
  for (const auto& [at, name, statistic] : counts) {
    if (std::optional<column> want = expected_count(m, statistic)) {
      expect_read_back(back.columns()[at], *want, name);
    }
  }
}

void check_master(const merged& m) {
  std::size_t n = m.files.size();
  std::vector<const column*> own = own_columns(m.first());
  std::size_t rows = expected_rows(m);
  if (m.master.rows() != rows) {
    fail("the master has " + std::to_string(m.master.rows()) + " rows, expected " +
         std::to_string(rows));
  }
  if (m.master.columns().size() != 4 * n + 7 + own.size()) {
    fail("the master has " + std::to_string(m.master.columns().size()) + " columns beside its key");
  }
  check_header(m);
  table back;
  try {
    back = parse_table(m.text, "master.csv");
  } catch (const error& e) {
    fail(std::string("the master does not read back: ") + e.what());
  }
  if (back.rows() != rows)
    fail("the master reads back with " + std::to_string(back.rows()) + " rows");
  if (back.labels()) fail("the master reads back with row labels");
  if (back.columns().size() != 4 * n + 8 + own.size()) fail("the master reads back wider");

  // Blocks of runs placed unchanged are those runs' columns.
  for (std::size_t i = 0; i < n; ++i) {
    if (!placed_unchanged(m.runs[i], m.master)) continue;
    for (std::size_t b = 0; b < 4; ++b) {
      const column& block = back.columns()[3 + b * (n + 1) + i + 1];
      expect_read_back(block, *m.runs[i].find(block_statistics[b]), "block column " + block.name);
    }
  }
  check_counts(m, back);
  check_placement(m);

  const column& key = back.columns()[0];
  std::size_t own_at = 4 * n + 8;
  if (m.first().rows() == 0) {
    // Row numbers for keys, and nothing in the first run's columns.
    for (std::size_t r = 0; r < rows; ++r) {
      cell k = key.at(r);
      if (k.missing || k.type != kind::integer || k.integer != static_cast<std::int64_t>(r)) {
        fail("key " + describe(k) + " on row " + std::to_string(r) +
             " of a first run without rows");
      }
    }
    for (std::size_t j = 0; j < own.size(); ++j) {
      const column& c = back.columns()[own_at + j];
      for (std::size_t r = 0; r < rows; ++r) {
        if (!c.missing(r)) fail(own[j]->name + " has a cell from a first run without rows");
      }
    }
    return;
  }
  expect_read_back(key, *m.first().find("ID"), "the master's key");
  for (std::size_t j = 0; j < own.size(); ++j)
    expect_read_back(back.columns()[own_at + j], *own[j], "own column " + own[j]->name);
}

}  // namespace
}  // namespace quenlay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlay::fuzz;
  std::vector<std::string_view> runs = cut_runs(max_runs, as_text(data, size));
  if (runs.size() < 2) return 0;
  if (std::optional<merged> m = merge(runs)) check_master(*m);
  return 0;
}
