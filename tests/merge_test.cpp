// The master's layout: the statistics taken from runs, their blocks, separators and counts.
#include "merge.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "support/cells.h"
#include "support/run_columns.h"
#include "support/runs.h"
#include "table/reader.h"
#include "table/writer.h"

namespace quenlay {
namespace {

using test::cells_of;
using test::expect_column;
using test::failure;
using test::ints;
using test::keyed;
using test::names;
using test::numbered;

// Lists the ordinary columns from left to right. The row key is held apart and does not appear, so
// "ID" is absent from these lists.
std::vector<std::string> names_of(const table& t) {
  std::vector<std::string> out;
  for (const column& c : t.columns())
    out.push_back(c.name);
  return out;
}

// A key is the row number to take from the run: the master's first row has key 1, so the column 1,
// 2 shows as 2, 1.
TEST(InsertBlock, OneBlockInRunOrderInFront) {
  table master = keyed(ints({1, 0}));
  master.insert_front(column::of_texts("Extra", text_cells::constant("e", 2)));
  std::vector<run_column> cols;
  // Taken by value because the elements of an initializer list are const, while each column is
  // renamed and then moved from.
  for (column c : {ints({1, 2}), ints({3, 4}), ints({5})}) {
    c.name = "Z Scalar";
    cols.push_back(numbered(std::move(c)));
  }
  // Paths go into the column names unchanged, comma and all. The trailing space alone keeps the
  // third name distinct from the first.
  const std::vector<std::string> files = {"a.csv", "runs/b,c.csv", "a.csv "};
  insert_block(master, std::move(cols), files, keys_of(master));
  ASSERT_EQ(names_of(master),
            (std::vector<std::string>{"Z Scalar - a.csv", "Z Scalar - runs/b,c.csv",
                                      "Z Scalar - a.csv ", "Extra"}));
  expect_column(master.columns()[0], kind::integer, {"2", "1"});
  expect_column(master.columns()[1], kind::integer, {"4", "3"});
  // The third run has one row, so key 1 finds nothing and its cell is missing. The integer column
  // turns real to hold the gap, and 5 becomes r5.
  expect_column(master.columns()[2], kind::real, {"-", "r5"});
}

// A block is not inserted all or nothing: the column that went in before the clash stays in the
// master.
TEST(InsertBlock, SameFileTwiceClashes) {
  table master = keyed(ints({0}));
  master.insert_front(column::of_texts("Extra", text_cells::constant("e", 1)));
  std::vector<run_column> cols;
  for (int i = 0; i < 2; ++i) {
    column c = ints({i});
    c.name = "Z Scalar";
    cols.push_back(numbered(std::move(c)));
  }
  error e = failure([&] { insert_block(master, cols, {"a.csv", "a.csv"}, keys_of(master)); });
  EXPECT_TRUE(names(e, "Z Scalar - a.csv")) << e.what();
  // The clashing insertion leaves the master as it was before it.
  EXPECT_EQ(names_of(master), (std::vector<std::string>{"Z Scalar - a.csv", "Extra"}));
}

struct run_file {
  std::string path;
  std::string text;
};

// Keeps the order of the runs, which must be the order their statistics were taken in, as the
// paths label the blocks.
std::vector<std::string> paths_of(const std::vector<run_file>& runs) {
  std::vector<std::string> out;
  for (const run_file& r : runs)
    out.push_back(r.path);
  return out;
}

// The master of `runs`, assembled as the driver assembles it.
table assembled(const std::vector<run_file>& runs) {
  statistics stats;
  table master;
  for (const run_file& run : runs) {
    table t = parse_table(run.text, run.path);
    // Must come before the move below, which empties the first run's table.
    take_statistics(stats, t, run.path);
    // The first run's table becomes the master, so its own columns, such as "Extra", survive.
    // Comparing addresses picks it out even when two runs share a path.
    if (&run == &runs.front()) master = std::move(t);
  }
  // The key must be set before assembling, since it decides which row of a run each master row
  // shows.
  master.set_row_key("ID");
  assemble(master, paths_of(runs), std::move(stats));
  return master;
}

// Two runs side by side are merged end to end in Quenlay_test.cpp.
const std::string run_header = test::run_header + ",Extra\n";

TEST(Assemble, OneRunLaidOntoItsOwnKeys) {
  // Keys 1 and 0: the row keyed 1 shows the run's second row in the blocks and counts.
  table master = assembled({{"a.csv", run_header + "1,1,0,2.5,0.3,0.12,1.7,x\n"
                                                   "0,0,1,1.5,2.1,0.2,1.1,y\n"}});
  // Row 1 takes Sig values 0 and 1 from the run's second row, hence counts 0 and 1. The separators
  // are named by four spaces down to none, which keeps their names distinct.
  EXPECT_EQ(format_table(master),
            "ID,No Sig Betas,No Sig Nodes,    ,Mean (Beta * BL) NZ - a.csv,   ,Mean Non 1 Scalar - "
            "a.csv,  ,Z (Beta * BL) - a.csv, ,Z Scalar - a.csv,,Sig (Beta * BL),Sig Scalar,Z "
            "(Beta * BL),Z Scalar,Mean (Beta * BL) NZ,Mean Non 1 Scalar,Extra\n"
            "1,0,1,,0.2,,1.1,,1.5,,2.1,,1,0,2.5,0.3,0.12,1.7,x\n"
            "0,1,0,,0.12,,1.7,,2.5,,0.3,,0,1,1.5,2.1,0.2,1.1,y\n");
}

// The last run with rows, c.csv, has two, so the keys are 0 and 1 and its IDs 7 and 8 go unused.
// The single row of b.csv leaves row 1 missing.
TEST(Assemble, FirstRunWithoutRowsTakesTheLastRunsRowNumbers) {
  table master = assembled({{"a.csv", run_header},
                            {"b.csv", run_header + "0,1,1,1.5,2.1,0.2,1.1,y\n"},
                            {"c.csv", run_header + "7,0,1,0.5,0.1,0.3,0.4,z\n"
                                                   "8,1,0,0.6,0.2,0.4,0.5,w\n"},
                            {"d.csv", run_header}});
  ASSERT_EQ(master.rows(), 2u);
  ASSERT_TRUE(master.key());
  EXPECT_EQ(master.key()->name, "ID");
  expect_column(*master.key(), kind::integer, {"0", "1"});
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"No Sig Betas", {"-", "-"}},
      {"No Sig Nodes", {"-", "-"}},
      {"Z Scalar - a.csv", {"-", "-"}},
      {"Z Scalar - b.csv", {"r2.1", "-"}},
      {"Z Scalar - c.csv", {"r0.1", "r0.2"}},
      {"Z Scalar - d.csv", {"-", "-"}},
      {"Z Scalar", {"-", "-"}},
      {"Extra", {"-", "-"}},
  };
  for (const auto& [name, cells] : expected) {
    SCOPED_TRACE(name);
    const column* c = master.find(name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cells_of(*c), cells);
  }
}

TEST(Assemble, NoRunWithRowsGivesTheHeaderAlone) {
  table master = assembled({{"a.csv", run_header}, {"b.csv", run_header}});
  std::string text = format_table(master);
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  // Searching backwards from position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(text.rfind("ID,No Sig Betas,No Sig Nodes,    ,", 0), 0u) << text;
}

struct clash_case {
  std::vector<std::string> own_columns;  // the first run's, after the statistics
  std::vector<std::string> files;
  std::string clash;
};

// Columns are added from the right of the layout to the left, so of two clashes the rightmost is
// reported: "No Sig Nodes" before "No Sig Betas", and a "Z Scalar" block before either.
TEST(Assemble, FirstClashMetIsNamed) {
  const clash_case cases[] = {
      {{"No Sig Betas"}, {"a.csv"}, "No Sig Betas"},
      {{"No Sig Betas", "No Sig Nodes"}, {"a.csv"}, "No Sig Nodes"},
      {{"No Sig Betas", "Z Scalar - a.csv"}, {"a.csv"}, "Z Scalar - a.csv"},
      {{"    ", "Mean (Beta * BL) NZ - a.csv"}, {"a.csv"}, "Mean (Beta * BL) NZ - a.csv"},
      {{"   ", "  "}, {"a.csv"}, "  "},
      {{" "}, {"a.csv"}, " "},
      {{"Mean Non 1 Scalar - b.csv", "Z (Beta * BL) - a.csv"},
       {"a.csv", "b.csv"},
       "Z (Beta * BL) - a.csv"},
      {{"Z Scalar - a.csv"}, {"a.csv", "b.csv"}, "Z Scalar - a.csv"},
      {{}, {"a.csv", "a.csv"}, "Z Scalar - a.csv"},
      {{"No Sig Betas"}, {"runs/x.csv", "runs/x.csv"}, "Z Scalar - runs/x.csv"},
  };
  for (const clash_case& c : cases) {
    SCOPED_TRACE(c.clash);
    std::string header = "ID";
    std::string row = "0";
    // One field per column keeps each row as wide as its header, so the clash is the failure met,
    // not a malformed row.
    for (const std::string& s : statistic_names()) {
      header += "," + s;
      row += ",1";
    }
    for (const std::string& own : c.own_columns) {
      header += "," + own;
      row += ",o";
    }
    std::vector<run_file> runs;
    for (const std::string& f : c.files)
      runs.push_back({f, header + "\n" + row + "\n"});
    error e = failure([&] { assembled(runs); });
    EXPECT_TRUE(names(e, c.clash)) << e.what();
  }
}

}  // namespace
}  // namespace quenlay
