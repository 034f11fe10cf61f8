// The long table: the master's blocks pivoted to a row per master row and
// run, with each run's own counts, however the master is built.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "keyed_merge.h"
#include "pipeline.h"
#include "progress.h"
#include "support/e2e.h"
#include "support/fixtures.h"
#include "support/random_runs.h"
#include "support/runs.h"
#include "support/write_faults.h"
#include "table/long_text.h"
#include "table/writer.h"

namespace quenlay {
namespace {

using test::files;
using test::replace_all;
using test::workdir;
using record = std::vector<std::string>;

// The records of a CSV text, fields unquoted.
std::vector<record> parse_csv(const std::string& text) {
  std::vector<record> records;
  record current;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      current.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      current.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(current));
      current.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty() || !current.empty()) {
    current.push_back(std::move(field));
    records.push_back(std::move(current));
  }
  return records;
}

const char* const long_header[] = {"ID",
                                   "Run",
                                   "Sig (Beta * BL)",
                                   "Sig Scalar",
                                   "Z (Beta * BL)",
                                   "Z Scalar",
                                   "Mean (Beta * BL) NZ",
                                   "Mean Non 1 Scalar"};

std::optional<long long> integer_of(const std::string& text) {
  if (text.empty()) return 0;  // a missing count adds nothing
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Checks that `long_text` is the master's blocks pivoted: a line per master
// row and run in that order, its ID, the run as named, and the four block
// statistics of the run's column in that row; and that each master row's
// counts are the sums of its lines' Sig cells, where they are integers.
void expect_pivoted(const std::string& master_text, const std::string& long_text,
                    const std::vector<std::string>& runs) {
  std::vector<record> master = parse_csv(master_text);
  std::vector<record> table = parse_csv(long_text);
  ASSERT_FALSE(master.empty());
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table[0], record(std::begin(long_header), std::end(long_header)));
  const record& names = master[0];
  auto column_of = [&](const std::string& name) {
    for (std::size_t c = 0; c < names.size(); ++c) {
      if (names[c] == name) return c;
    }
    ADD_FAILURE() << "the master has no column " << name;
    return std::size_t{0};
  };
  ASSERT_EQ(table.size(), 1 + (master.size() - 1) * runs.size());
  std::size_t betas = column_of("No Sig Betas"), nodes = column_of("No Sig Nodes");
  for (std::size_t r = 1; r < master.size(); ++r) {
    long long sums[2] = {0, 0};
    bool integers = true;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const record& line = table[1 + (r - 1) * runs.size() + i];
      SCOPED_TRACE("master row " + std::to_string(r) + ", run " + runs[i]);
      ASSERT_EQ(line.size(), 8u);
      EXPECT_EQ(line[0], master[r][0]);
      EXPECT_EQ(line[1], runs[i]);
      for (std::size_t s = 4; s < 8; ++s)
        EXPECT_EQ(line[s], master[r][column_of(std::string(long_header[s]) + " - " + runs[i])]);
      for (std::size_t s = 0; s < 2; ++s) {
        std::optional<long long> v = integer_of(line[2 + s]);
        // A sum past 64 bits has no master to compare with.
        integers = integers && v && !__builtin_add_overflow(sums[s], *v, &sums[s]);
      }
    }
    std::optional<long long> want[2] = {integer_of(master[r][betas]), integer_of(master[r][nodes])};
    if (integers && want[0] && want[1]) {
      EXPECT_EQ(sums[0], *want[0]) << "master row " << r;
      EXPECT_EQ(sums[1], *want[1]) << "master row " << r;
    }
  }
}

// Whether the first field of each record after the header is its row
// number, as the IDs of runs placed by row number are.
bool ids_are_row_numbers(const std::vector<record>& records) {
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r].empty() || records[r][0] != std::to_string(r - 1)) return false;
  }
  return true;
}

std::string in_memory(const std::vector<std::string>& paths, output_form form, std::size_t threads);

// Whether `a` and `b` are one key: the same text, or the same number.
bool same_key(const std::string& a, const std::string& b) {
  if (a == b) return true;
  double x = 0, y = 0;
  auto [a_end, a_ec] = std::from_chars(a.data(), a.data() + a.size(), x);
  auto [b_end, b_ec] = std::from_chars(b.data(), b.data() + b.size(), y);
  return a_ec == std::errc() && b_ec == std::errc() && a_end == a.data() + a.size() &&
         b_end == b.data() + b.size() && x == y;
}

// The rows of the run at `path` placed onto the master's rows, as a run of
// its own whose row N holds the Sig cells that the run gives master row N:
// those of its row keyed by that row's ID (its label, or else its row
// number), or none. Empty where the run cannot be so copied.
std::string placed_onto(const std::vector<record>& master, const std::string& path) {
  std::vector<record> run = parse_csv(test::slurp(path));
  if (run.size() < 2) return {};
  const record& header = run[0];
  const bool labelled = run[1].size() == header.size() + 1;
  std::optional<std::size_t> sig[2];
  for (std::size_t c = 0; c < header.size(); ++c) {
    for (std::size_t s = 0; s < 2; ++s) {
      if (header[c] == long_header[2 + s]) sig[s] = c + (labelled ? 1 : 0);
    }
  }
  if (!sig[0] || !sig[1]) return {};
  std::string text = test::run_header + "\n";
  for (std::size_t r = 1; r < master.size(); ++r) {
    text += std::to_string(r - 1);
    std::size_t j = 1;
    while (j < run.size() && !same_key(master[r][0], labelled ? run[j][0] : std::to_string(j - 1)))
      ++j;
    for (std::size_t s = 0; s < 2; ++s) {
      std::string cell = j < run.size() ? run[j].at(*sig[s]) : "";
      // Copied unquoted, a cell must need no quotes.
      if (cell.find_first_of(",\"\r\n") != std::string::npos) return {};
      text += "," + cell;
    }
    text += ",0,0,0,0\n";
  }
  return text;
}

// Checks that the two Sig cells of each line are textually the run's own,
// as a master of that run alone writes them among its first run's columns.
// Positional (not `keyed`), for runs whose IDs, as the first run's, are
// their row numbers, so that both masters place its rows alike; `keyed`,
// of the run's rows placed onto the master's rows (placed_onto). Gives the
// runs checked.
std::size_t expect_own_sig_cells(const std::string& master_text, const std::string& long_text,
                                 const std::vector<std::string>& runs, bool keyed = false) {
  std::vector<record> master = parse_csv(master_text);
  if (!keyed && !ids_are_row_numbers(master)) return 0;
  std::vector<record> table = parse_csv(long_text);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + runs[i]);
    std::string alone_text;
    if (keyed) {
      const std::string placed = placed_onto(master, runs[i]);
      if (placed.empty()) continue;
      const std::string path = runs[i] + ".placed.csv";
      std::ofstream(path, std::ios::binary) << placed;
      alone_text = in_memory({path}, output_form::master, 1);
      std::remove(path.c_str());
    } else {
      alone_text = in_memory({runs[i]}, output_form::master, 1);
    }
    if (alone_text.starts_with("failure: ")) continue;
    std::vector<record> alone = parse_csv(alone_text);
    if (!ids_are_row_numbers(alone)) continue;
    std::optional<std::size_t> sig[2];
    for (std::size_t c = 0; c < alone[0].size(); ++c) {
      for (std::size_t s = 0; s < 2; ++s) {
        if (!sig[s] && alone[0][c] == long_header[2 + s]) sig[s] = c;
      }
    }
    if (!sig[0] || !sig[1]) continue;
    for (std::size_t r = 1; r < master.size(); ++r) {
      const record& line = table.at(1 + (r - 1) * runs.size() + i);
      for (std::size_t s = 0; s < 2; ++s) {
        // A master row past the run's rows gets no cell from it.
        std::string want = r < alone.size() ? alone[r].at(*sig[s]) : "";
        EXPECT_EQ(line.at(2 + s), want) << long_header[2 + s] << ", master row " << r;
      }
    }
    ++checked;
  }
  return checked;
}

// The master, or its long table, built in memory; a failure's text instead.
std::string in_memory(const std::vector<std::string>& paths, output_form form,
                      std::size_t threads) {
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::vector<std::string> warnings;
  try {
    table master = master_in_memory(paths, bytes, none, warnings, threads, form);
    if (form == output_form::master) return format_table(master);
    std::string text;
    form_piece_as(form, master, paths, true, text);
    return text;
  } catch (const error& e) {
    return std::string("failure: ") + e.what();
  }
}

// The long table streamed into `dir`, or nothing where it did not stream.
std::optional<std::string> streamed_long(const workdir& dir, const std::vector<std::string>& paths,
                                         kinds_from kinds, std::size_t threads,
                                         std::size_t piece_rows) {
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::string target = dir.path() + "/long.csv";
  writer_maker make_writer = [&] {
    auto out = std::make_unique<piece_writer>(target, 1 << 20, threads);
    out->form_long(paths);
    // Chunks of a row each, so that the threads' chunking is met too.
    if (threads > 1) out->set_chunk_rows(1);
    return out;
  };
  master_report report;
  plan how{false, kinds, std::size_t{1} << 20};
  streamed got;
  try {
    got = stream_master(paths, how, threads, 1000, bytes, none, make_writer, report, piece_rows, {},
                        output_form::long_table);
  } catch (const error& e) {
    return std::string("failure: ") + e.what();
  }
  if (got != streamed::written) return std::nullopt;
  std::string text = dir.read("long.csv");
  std::remove(target.c_str());
  return text;
}

// Every way of building it gives the long table of the master in memory;
// gives the runs whose Sig cells were checked.
std::size_t expect_long_everywhere(const workdir& dir, const std::vector<std::string>& paths) {
  std::string master = in_memory(paths, output_form::master, 1);
  if (master.starts_with("failure: ")) {
    EXPECT_EQ(in_memory(paths, output_form::long_table, 1), master);
    return 0;
  }
  std::string want = in_memory(paths, output_form::long_table, 1);
  expect_pivoted(master, want, paths);
  std::size_t checked = expect_own_sig_cells(master, want, paths);
  EXPECT_EQ(in_memory(paths, output_form::long_table, 4), want) << "in memory on 4 threads";
  for (kinds_from kinds : {kinds_from::first_piece, kinds_from::survey}) {
    for (std::size_t threads : {1, 3}) {
      for (std::size_t piece_rows : {0, 1, 2, 1000}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " + std::to_string(piece_rows) +
                     (kinds == kinds_from::survey ? ", surveyed" : ", kinds from a piece"));
        std::optional<std::string> got = streamed_long(dir, paths, kinds, threads, piece_rows);
        if (got) {
          EXPECT_EQ(*got, want);
        } else {
          EXPECT_NE(kinds, kinds_from::survey) << "surveyed runs did not stream";
        }
      }
    }
  }
  return checked;
}

TEST(LongTable, IsTheMastersBlocksPivotedOnTheFixtures) {
  std::size_t checked = 0;
  for (const test::fixture& c : test::fixtures()) {
    SCOPED_TRACE(c.name);
    workdir dir;
    checked += expect_long_everywhere(dir, test::write_runs(dir, c.runs));
  }
  EXPECT_GT(checked, 0u) << "no run's Sig cells were checked";
}

TEST(LongTable, IsTheMastersBlocksPivotedOnRandomRuns) {
  std::mt19937 random(26);
  std::size_t checked = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    workdir dir;
    checked += expect_long_everywhere(dir, test::write_runs(dir, test::random_runs(random)));
  }
  EXPECT_GT(checked, 0u) << "no run's Sig cells were checked";
}

// Runs of the given shapes, the first a first run.
struct shaped_case {
  const char* name;
  std::vector<test::run_shape> shapes;
};

// `shapes` generated and written into `dir`, under names with quotes and
// spaces that the long table's Run cells must keep; gives the runs and
// their paths.
std::pair<files, std::vector<std::string>> write_shaped(
    const workdir& dir, std::mt19937& random, const std::vector<test::run_shape>& shapes) {
  files runs;
  for (std::size_t i = 0; i < shapes.size(); ++i)
    runs.emplace_back("run " + std::string(i, '"') + std::to_string(i) + ".csv",
                      test::generate_run(random, shapes[i]).text);
  std::vector<std::string> paths = test::write_runs(dir, runs);
  return {std::move(runs), std::move(paths)};
}

// The long text's chunks cover its rows in order at about the target each,
// its estimate is near what is formed, and its bound is never below it:
// the long text is several times the master's blocks.
TEST(LongTable, ChunksAndBoundFollowTheLongText) {
  std::mt19937 random(11);
  const shaped_case cases[] = {
      {"three runs", {{.rows = 3000, .first = true}, {.rows = 3000}, {.rows = 2000}}},
      {"one run", {{.rows = 5000, .first = true}}},
      {"labelled runs", {{.rows = 2000, .first = true}, {.rows = 2000, .labelled = true}}},
  };
  constexpr std::size_t target = 16 << 10;
  for (const shaped_case& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    const auto [runs, paths] = write_shaped(dir, random, c.shapes);
    run_bytes bytes(paths);
    progress none(paths.size(), false);
    std::vector<std::string> warnings;
    table master = master_in_memory(paths, bytes, none, warnings, 1, output_form::long_table);
    const std::vector<cell_source> plan = sources_of(master, false);
    auto formed = [&](std::size_t first, std::size_t last) {
      std::uint64_t n = 0;
      format_long_rows(
          master, plan, paths, first, last, 1 << 16, [&](std::string_view t) { n += t.size(); },
          false, false);
      return n;
    };
    const text_chunks chunks = long_chunks_of_text(master, plan, paths, target);
    const std::uint64_t total = formed(0, master.rows());
    ASSERT_FALSE(chunks.ends.empty());
    EXPECT_EQ(chunks.ends.back(), master.rows());
    std::size_t first = 0;
    for (std::size_t end : chunks.ends) {
      ASSERT_GT(end, first);
      EXPECT_LE(formed(first, end), 4 * target) << "rows " << first << " to " << end;
      first = end;
    }
    EXPECT_GE(chunks.ends.size(), total / (4 * target));
    EXPECT_GE(chunks.bytes, total / 2);
    EXPECT_LE(chunks.bytes, total + total / 4);
    EXPECT_GE(long_text_bound(master, plan, paths), total);
    std::uint64_t run_total = 0;
    for (const auto& [name, text] : runs)
      run_total += text.size();
    EXPECT_GE(long_text_bound(run_total, runs[0].second.size(), master.rows(), paths), total);
  }
}

TEST(LongTable, IsTheMastersBlocksPivotedForKeyedRuns) {
  std::mt19937 random(5);
  const shaped_case cases[] = {
      {"labelled runs", {{.rows = 40, .first = true}, {.rows = 40, .labelled = true}}},
      {"IDs that are no row numbers",
       {{.rows = 30, .first = true, .first_id = 1}, {.rows = 25}, {.rows = 30, .labelled = true}}},
  };
  for (const shaped_case& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    const std::vector<std::string> paths = write_shaped(dir, random, c.shapes).second;
    std::string master = in_memory(paths, output_form::master, 1);
    ASSERT_FALSE(master.starts_with("failure: ")) << master;
    std::string got = in_memory(paths, output_form::long_table, 2);
    expect_pivoted(master, got, paths);
    EXPECT_EQ(expect_own_sig_cells(master, got, paths, true), paths.size())
        << "not every run's Sig cells were checked";
  }
}

}  // namespace
}  // namespace quenlay

namespace quenlay {
namespace {

TEST(QuenlayLong, WritesTheLongTableWhereTheMasterWouldGo) {
  workdir dir;
  // A name with a comma, a quote and " - ", which the master's column
  // names cannot be split at.
  const std::string odd = "a, \"b\" - c.csv";
  std::mt19937 random(3);
  dir.write("first.csv", test::generate_run(random, {.rows = 50, .first = true}).text);
  dir.write(odd, test::generate_run(random, {.rows = 50}).text);
  const std::vector<std::string> runs = {"first.csv", odd};
  test::outcome master = dir.run({"first.csv", odd});
  ASSERT_EQ(master.status, 0) << master.err;
  const std::string master_text = dir.read("master.csv");
  std::string want;
  for (const char* threads : {"1", "2", "16"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    std::vector<std::string> args = {"-j", threads, "--long", "first.csv", odd};
    test::outcome r = dir.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, master.err);
    std::string got = dir.read("master_long.csv");
    if (want.empty()) want = got;
    EXPECT_EQ(got, want);
    expect_pivoted(master_text, got, runs);
  }
  EXPECT_EQ(dir.read("master.csv"), master_text) << "--long replaced the master";
  test::outcome to_file = dir.run({"--long", "-o", "out.csv", "first.csv", odd});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(dir.read("out.csv"), want);
  test::outcome to_stdout = dir.run({"--long", "-o", "-", "first.csv", odd});
  EXPECT_EQ(to_stdout.out, want);
  // The check counts the long table's lines and its eight columns.
  test::outcome check = dir.run({"--long", "--check", "first.csv", odd});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "master_long.csv: " + std::to_string(parse_csv(want).size() - 1) +
                           " rows, 8 columns from 2 runs\n");
}

TEST(QuenlayLong, WarnsAndFailsAsTheMasterDoes) {
  workdir dir;
  std::mt19937 random(4);
  dir.write("a.csv", test::generate_run(random, {.rows = 30, .first = true}).text);
  dir.write("b.csv", test::generate_run(random, {.rows = 20}).text);
  test::outcome master = dir.run({"a.csv", "b.csv"});
  ASSERT_EQ(master.status, 0) << master.err;
  ASSERT_NE(master.err, "") << "the short run should warn";
  test::outcome long_table = dir.run({"--long", "a.csv", "b.csv"});
  EXPECT_EQ(long_table.status, 0);
  EXPECT_EQ(long_table.err, master.err);
  test::outcome strict_master = dir.run({"--strict", "-o", "x.csv", "a.csv", "b.csv"});
  test::outcome strict_long = dir.run({"--strict", "--long", "-o", "y.csv", "a.csv", "b.csv"});
  EXPECT_EQ(strict_long.status, strict_master.status);
  EXPECT_EQ(strict_long.err, replace_all(strict_master.err, "x.csv", "y.csv"));
  EXPECT_FALSE(dir.exists("y.csv"));
}

}  // namespace
}  // namespace quenlay
