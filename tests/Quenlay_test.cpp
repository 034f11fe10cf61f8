// End-to-end: the built binary assembling master.csv from small runs in a
// fresh directory, and writing it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"
#include "support/master_lines.h"

namespace quenlay::test {
namespace {

// The counts add the runs' significance cells: 1 + 1 gives No Sig Betas 2, and 0 + 1 gives No Sig
// Nodes 1. The blocks that follow hold one column a run, set apart by columns named with four,
// three, two, one and no spaces, so that their names differ. The first run's own columns come
// last.
TEST(Quenlay, MergesTwoRunsSideBySide) {
  workdir dir;
  // Both runs carry ID and Extra, but only the first run's reach the master: x is in the expected
  // row and y is not.
  const std::string header = run_header + ",Extra\n";
  dir.write("a.csv", header + "0,1,0,2.5,0.3,0.12,1.7,x\n");
  dir.write("b.csv", header + "0,1,1,1.5,2.1,0.2,1.1,y\n");
  EXPECT_EQ(expect_success(dir, {"a.csv", "b.csv"}),
            "ID,No Sig Betas,No Sig Nodes,    ,Mean (Beta * BL) NZ - a.csv,Mean (Beta * BL) NZ - "
            "b.csv,   ,Mean Non 1 Scalar - a.csv,Mean Non 1 Scalar - b.csv,  ,Z (Beta * BL) - "
            "a.csv,Z (Beta * BL) - b.csv, ,Z Scalar - a.csv,Z Scalar - b.csv,,Sig (Beta * "
            "BL),Sig Scalar,Z (Beta * BL),Z Scalar,Mean (Beta * BL) NZ,Mean Non 1 Scalar,Extra\n"
            "0,2,1,,0.12,0.2,,1.7,1.1,,2.5,1.5,,0.3,2.1,,1,0,2.5,0.3,0.12,1.7,x\n");
}

// ---- Assembly of the master ----

struct merge_case {
  const char* name;
  // The contents also fix the number form. An integer column that is missing a cell in some master
  // row is written in real form, so 11 becomes 11.0, while a column with no gap keeps its
  // integers.
  files in;
  // The order matters: the first argument supplies the keys and the trailing columns, and the
  // names go into the block headings as typed, "./" and directories included.
  std::vector<std::string> args;
  // The whole master, byte for byte. The four block strings given to line() are in the master's
  // order, not the input's: Mean (Beta * BL) NZ, Mean Non 1 Scalar, Z (Beta * BL), Z Scalar. Input
  // cells 0.5,1.5,2.5,3.5 are therefore expected as 2.5, 3.5, 0.5, 1.5.
  std::string want;
  // Needs its default so that cases without warnings can leave it out. Row numbers in these texts
  // start at 0, so "its row 2" is the third data row.
  std::vector<std::string> warnings = {};
};

// The ID of a master row is read as a row number, and that row is taken from each run, the first
// one included. With IDs 1, 2, 3, the master row for ID 1 shows the cells of the row at position
// 1, whose own ID is 2, and ID 3 finds nothing. The trailing columns are not looked up and stay in
// file order. Real IDs count if whole, so 1.0 picks row 1 and -0.0 row 0; 2.5, negative, infinite,
// empty, text and boolean IDs pick none.
TEST(Quenlay, AssemblesTheMaster) {
  // A count needs a cell from each run: in the first case of differing lengths, row 0 gives 1 + 1
  // + 1 = 3.0, while row 1, which c.csv lacks, has empty counts though the blocks of a.csv and
  // b.csv are filled. Booleans added to booleans stay boolean, true with false giving True, but
  // true with the number 2 gives 3.0. Text is joined in argument order, x and p making xp. Reals
  // are written with all the digits they need, so 0.1 + 0.2 is 0.30000000000000004.
  const merge_case cases[] = {
      {"one run",
       {{"a.csv", run_header + "\n0,1,0,0.5,1.5,2.5,3.5\n1,0,1,-0.5,-1.5,-2.5,-3.5\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("0", "1,0", {"2.5", "3.5", "0.5", "1.5"}, "1,0,0.5,1.5,2.5,3.5") +
           line("1", "0,1", {"-2.5", "-3.5", "-0.5", "-1.5"}, "0,1,-0.5,-1.5,-2.5,-3.5")},
      {"runs of different lengths",
       {{"a.csv", run_header + "\n0,1,0,1,2,3,4\n1,1,1,1,2,3,4\n"},
        {"b.csv", stat_columns + "\n1,1,5,6,7,8\n0,1,5,6,7,8\n1,1,5,6,7,8\n"},
        {"c.csv", stat_columns + "\n1,0,9,10,11,12\n"}},
       {"a.csv", "b.csv", "c.csv"},
       master_header({"a.csv", "b.csv", "c.csv"}, stat_columns) +
           line("0", "3.0,1.0", {"3,7,11.0", "4,8,12.0", "1,5,9.0", "2,6,10.0"}, "1,0,1,2,3,4") +
           line("1", ",", {"3,7,", "4,8,", "1,5,", "2,6,"}, "1,1,1,2,3,4"),
       {"b.csv: has 3 rows, 1 more than the master's 2: its row 2 is left out",
        "c.csv: has 1 row, 1 fewer than the master's 2: master row 1 gets no cells from it, and so "
        "no count"}},
      {"two runs of different lengths count in real form",
       {{"a.csv", run_header + "\n0,1,0,1,2,3,4\n1,1,1,1,2,3,4\n2,0,1,1,2,3,4\n"},
        {"b.csv", stat_columns + "\n1,1,5,6,7,8\n0,1,5,6,7,8\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns) +
           line("0", "2.0,1.0", {"3,7.0", "4,8.0", "1,5.0", "2,6.0"}, "1,0,1,2,3,4") +
           line("1", "1.0,2.0", {"3,7.0", "4,8.0", "1,5.0", "2,6.0"}, "1,1,1,2,3,4") +
           line("2", ",", {"3,", "4,", "1,", "2,"}, "0,1,1,2,3,4"),
       {"b.csv: has 2 rows, 1 fewer than the master's 3: master row 2 gets no cells from it, and "
        "so no count"}},
      {"keys 1 to m pick the next row",
       {{"a.csv", run_header + "\n1,1,0,10,20,30,40\n2,0,1,11,21,31,41\n3,1,1,12,22,32,42\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("1", "0.0,1.0", {"31.0", "41.0", "11.0", "21.0"}, "1,0,10,20,30,40") +
           line("2", "1.0,1.0", {"32.0", "42.0", "12.0", "22.0"}, "0,1,11,21,31,41") +
           line("3", ",", {"", "", "", ""}, "1,1,12,22,32,42"),
       {"a.csv: the first run's IDs are not its row numbers (row 0 has ID 1): every run's rows, "
        "its own too, are placed by reading the ID as a row number, so its blocks stand off its "
        "own columns"}},
      {"text keys match no row",
       {{"a.csv", run_header + "\na7,1,0,10,20,30,40\nb7,0,1,11,21,31,41\n"},
        {"b.csv", stat_columns + "\n1,1,5,6,7,8\n0,1,5,6,7,8\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns) +
           line("a7", ",", {",", ",", ",", ","}, "1,0,10,20,30,40") +
           line("b7", ",", {",", ",", ",", ","}, "0,1,11,21,31,41"),
       {"a.csv: the first run's IDs are not its row numbers (row 0 has ID a7), and none can be "
        "read as one: every run's rows are placed by reading the ID as a row number, so every "
        "block and count is empty"}},
      {"duplicate keys",
       {{"a.csv", run_header + "\n1,1,0,10,20,30,40\n1,0,1,11,21,31,41\n0,1,1,12,22,32,42\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("1", "0,1", {"31", "41", "11", "21"}, "1,0,10,20,30,40") +
           line("1", "0,1", {"31", "41", "11", "21"}, "0,1,11,21,31,41") +
           line("0", "1,0", {"30", "40", "10", "20"}, "1,1,12,22,32,42"),
       {"a.csv: the first run's IDs are not its row numbers (row 0 has ID 1): every run's rows, "
        "its own too, are placed by reading the ID as a row number, so its blocks stand off its "
        "own columns"}},
      {"real keys and a missing key",
       {{"a.csv", run_header + "\n1.0,1,0,10,20,30,40\n,0,1,11,21,31,41\n0,1,1,12,22,32,42\n"
                               "2.5,0,0,13,23,33,43\n-1,1,1,14,24,34,44\n1e300,0,0,15,25,35,45\n"
                               "-0.0,0,0,16,26,36,46\ninf,0,0,17,27,37,47\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("1.0", "0.0,1.0", {"31.0", "41.0", "11.0", "21.0"}, "1,0,10,20,30,40") +
           line("", ",", {"", "", "", ""}, "0,1,11,21,31,41") +
           line("0.0", "1.0,0.0", {"30.0", "40.0", "10.0", "20.0"}, "1,1,12,22,32,42") +
           line("2.5", ",", {"", "", "", ""}, "0,0,13,23,33,43") +
           line("-1.0", ",", {"", "", "", ""}, "1,1,14,24,34,44") +
           line("1e+300", ",", {"", "", "", ""}, "0,0,15,25,35,45") +
           line("-0.0", "1.0,0.0", {"30.0", "40.0", "10.0", "20.0"}, "0,0,16,26,36,46") +
           line("inf", ",", {"", "", "", ""}, "0,0,17,27,37,47"),
       {"a.csv: the first run's IDs are not its row numbers (row 0 has ID 1.0): every run's rows, "
        "its own too, are placed by reading the ID as a row number, so its blocks stand off its "
        "own columns"}},
      {"integer keys out of range",
       {{"a.csv", run_header +
                      "\n0,1,0,10,20,30,40\n-1,0,1,11,21,31,41\n9223372036854775807,1,1,12,22,32,"
                      "42\n2,0,0,13,23,33,43\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("0", "1.0,0.0", {"30.0", "40.0", "10.0", "20.0"}, "1,0,10,20,30,40") +
           line("-1", ",", {"", "", "", ""}, "0,1,11,21,31,41") +
           line("9223372036854775807", ",", {"", "", "", ""}, "1,1,12,22,32,42") +
           line("2", "1.0,1.0", {"32.0", "42.0", "12.0", "22.0"}, "0,0,13,23,33,43"),
       {"a.csv: the first run's IDs are not its row numbers (row 1 has ID -1): every run's rows, "
        "its own too, are placed by reading the ID as a row number, so its blocks stand off its "
        "own columns"}},
      {"boolean keys are no row numbers",
       {{"a.csv", run_header + "\ntrue,1,0,10,20,30,40\nFALSE,0,1,11,21,31,41\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("True", ",", {"", "", "", ""}, "1,0,10,20,30,40") +
           line("False", ",", {"", "", "", ""}, "0,1,11,21,31,41"),
       {"a.csv: the first run's IDs are not its row numbers (row 0 has ID true), and none can be "
        "read as one: every run's rows are placed by reading the ID as a row number, so every "
        "block and count is empty"}},
      {"real significance",
       {{"a.csv", run_header + "\n0,0.1,1,1,1,1,1\n"},
        {"b.csv", stat_columns + "\n0.2,2.5,2,2,2,2\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns) +
           line("0", "0.30000000000000004,3.5", {"1,2", "1,2", "1,2", "1,2"}, "0.1,1,1,1,1,1")},
      {"arguments are used verbatim, the master lands here",
       {{"runs/r1.csv", run_header + "\n0,1,0,1,2,3,4\n"},
        {"b\u00e9.csv", stat_columns + "\n1,1,5,6,7,8\n"}},
       {"runs/r1.csv", "./b\u00e9.csv"},
       master_header({"runs/r1.csv", "./b\u00e9.csv"}, stat_columns) +
           line("0", "2,1", {"3,7", "4,8", "1,5", "2,6"}, "1,0,1,2,3,4")},
      {"an argument with a comma or a quote is quoted",
       {{"a,b.csv", run_header + "\n0,1,0,1,2,3,4\n"},
        {"q\"x.csv", stat_columns + "\n1,1,5,6,7,8\n"}},
       {"a,b.csv", "q\"x.csv"},
       "ID,No Sig Betas,No Sig Nodes,    ,\"Mean (Beta * BL) NZ - a,b.csv\",\"Mean (Beta * BL) NZ "
       "- q\"\"x.csv\",   ,\"Mean Non 1 Scalar - a,b.csv\",\"Mean Non 1 Scalar - q\"\"x.csv\",  "
       ",\"Z (Beta * BL) - a,b.csv\",\"Z (Beta * BL) - q\"\"x.csv\", ,\"Z Scalar - "
       "a,b.csv\",\"Z Scalar - q\"\"x.csv\",," +
           stat_columns + "\n" + line("0", "2,1", {"3,7", "4,8", "1,5", "2,6"}, "1,0,1,2,3,4")},
      {"an argument with a carriage return is quoted",
       {{"c\rr.csv", run_header + ",N\n0,1,0,1,2,3,4,\"a\rb\"\n"}},
       {"c\rr.csv"},
       "ID,No Sig Betas,No Sig Nodes,    ,\"Mean (Beta * BL) NZ - c\rr.csv\",   ,\"Mean Non 1 "
       "Scalar - c\rr.csv\",  ,\"Z (Beta * BL) - c\rr.csv\", ,\"Z Scalar - c\rr.csv\",," +
           stat_columns + ",N\n" + line("0", "1,0", {"3", "4", "1", "2"}, "1,0,1,2,3,4,\"a\rb\"")},
      {"an empty first run takes the keys of the last run with rows",
       {{"a.csv", run_header + "\n"},
        {"b.csv", stat_columns + "\n1,0,5,6,7,8\n1,1,15,16,17,18\n0,0,25,26,27,28\n"},
        {"c.csv", stat_columns + "\n1,1,9,10,11,12\n0,1,19,20,21,22\n"}},
       {"a.csv", "b.csv", "c.csv"},
       master_header({"a.csv", "b.csv", "c.csv"}, stat_columns) +
           line("0", ",", {",7,11", ",8,12", ",5,9", ",6,10"}, ",,,,,") +
           line("1", ",", {",17,21", ",18,22", ",15,19", ",16,20"}, ",,,,,"),
       {"a.csv: has no data rows, only a header: the master takes its rows from c.csv, the last "
        "run that has some, and the first run's own columns, its blocks and every count are empty",
        "b.csv: has 3 rows, 1 more than the master's 2: its row 2 is left out"}},
      {"no run has rows",
       {{"a.csv", run_header + "\n"}, {"b.csv", "\n" + stat_columns + "\n\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns),
       {"a.csv: has no data rows, only a header: no run has any, so the master has none",
        "b.csv: has no data rows, only a header: its blocks are empty, and so is every count"}},
      {"boolean significance",
       {{"a.csv",
         run_header +
             "\n0,true,TRUE,1,true,3,4\n1,false,false,1,FALSE,3,4\n7,True,true,1,true,3,4\n"},
        {"b.csv", stat_columns + "\nfalse,2,5,6,7,8\nFALSE,3,5,6,7,8\nfalse,4,5,6,7,8\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns) +
           line("0", "True,3.0", {"3.0,7.0", "4.0,8.0", "1.0,5.0", "True,6.0"},
                "True,True,1,True,3,4") +
           line("1", "False,3.0", {"3.0,7.0", "4.0,8.0", "1.0,5.0", "False,6.0"},
                "False,False,1,False,3,4") +
           line("7", ",", {",", ",", ",", ","}, "True,True,1,True,3,4"),
       {"a.csv: the first run's IDs are not its row numbers (row 2 has ID 7): every run's rows, "
        "its own too, are placed by reading the ID as a row number, so its blocks stand off its "
        "own columns"}},
      {"text significance joins",
       {{"a.csv", run_header + "\n0,x,1,1,1,1,1\n1,y,0,1,1,1,1\n"},
        {"b.csv", stat_columns + "\np,1,2,2,2,2\nq,1,2,2,2,2\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns) +
           line("0", "xp,2", {"1,2", "1,2", "1,2", "1,2"}, "x,1,1,1,1,1") +
           line("1", "yq,1", {"1,2", "1,2", "1,2", "1,2"}, "y,0,1,1,1,1")},
  };
  // These are non-fatal checks, so one wrong master does not keep the later cases from running.
  for (const merge_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory each time, because the cases reuse names such as a.csv and each one writes
    // its master.csv.
    workdir dir;
    write_all(dir, c.in);
    // Checks the run and its warnings and hands back the master's text for the comparison.
    EXPECT_EQ(expect_warned(dir, c.args, c.warnings), c.want);
  }
}

// A first run whose data lines end in a comma: the first field labels the
// row, and the master looks each key up among those labels, not by position.
TEST(Quenlay, LooksKeysUpAmongRowLabels) {
  // The row with ID 0 takes the cells of the r.csv row labelled 0, which is the second one: 2.6
  // and not 2.5. Its counts are 0 + 1 = 1 and 1 + 1 = 2, again from the row labelled 0. The
  // trailing columns still come from the first row, since they are not looked up.
  const std::string want =
      master_header({"r.csv", "b.csv"}, stat_columns + ",X") +
      line("0", "1,2", {"2.6,8.5", "3.6,9.5", "0.6,7.0", "1.6,7.5"}, "1,0,0.5,1.5,2.5,3.5,") +
      line("1", "1,0", {"2.5,8.75", "3.5,9.75", "0.5,8.0", "1.5,8.25"}, "0,1,0.6,1.6,2.6,3.6,");
  // Six fields under six names, so these rows have no label field and are labelled 0 and 1 by
  // position.
  const std::string b = stat_columns + "\n1,1,7.0,7.5,8.5,9.5\n0,0,8.0,8.25,8.75,9.75\n";
  // Whole-valued real labels equal integer keys.
  for (const auto& [first, second] : {std::pair{"1", "0"}, std::pair{"1.0", "0.0"}}) {
    // One expected master serves both spellings: labels 1.0 and 0.0 must match the integer keys
    // and must not turn the counts into real form.
    SCOPED_TRACE(first);
    workdir dir;
    // Eight names in the header and nine fields in each row, the last one empty after the closing
    // comma. The extra field is the leading one, so in the first row the label is 1 and the ID is
    // 0.
    dir.write("r.csv", run_header + ",X\n" + first + ",0,1,0,0.5,1.5,2.5,3.5,\n" + second +
                           ",1,0,1,0.6,1.6,2.6,3.6,\n");
    dir.write("b.csv", b);
    EXPECT_EQ(expect_success(dir, {"r.csv", "b.csv"}), want);
  }
}

// Sums match rows by label; a label on one side only leaves a missing cell
// there and makes the sum real, though every master row finds both sides.
TEST(Quenlay, SumsOverTheUnionOfLabels) {
  // Each count is formed over the labels of both runs before the master's rows are picked from it.
  // Label 5 is in b.csv only, so the sum has a gap there and the whole column becomes real, which
  // is why 1.0 is expected and not 1. The blocks are looked up run by run, find both their cells
  // and stay integers.
  workdir dir;
  dir.write("a.csv", run_header + "\n0,1,0,1,2,3,4\n1,0,1,1,2,3,4\n");
  // Seven fields under six names, so the first is a label. The labels are out of order on purpose:
  // key 0 must find the last row, with 72 in its Mean (Beta * BL) NZ column, where a lookup by
  // position would give 70.
  dir.write("b.csv", stat_columns + "\n5,1,1,50,60,70,80\n1,1,1,51,61,71,81\n0,0,1,52,62,72,82\n");
  EXPECT_EQ(expect_success(dir, {"a.csv", "b.csv"}),
            master_header({"a.csv", "b.csv"}, stat_columns) +
                line("0", "1.0,1.0", {"3,72", "4,82", "1,52", "2,62"}, "1,0,1,2,3,4") +
                line("1", "1.0,2.0", {"3,71", "4,81", "1,51", "2,61"}, "0,1,1,2,3,4"));
}

// ---- Writing master.csv ----

std::string big_run(int rows) {
  // The added V column gives each row text of its own, so a lost, repeated or misplaced row shows
  // up in a comparison.
  std::string s = run_header + ",V\n";
  // The IDs run from 0 and equal the row numbers, so these runs do not bring up the warning about
  // IDs that are not row numbers.
  for (int i = 0; i < rows; ++i)
    s += ones_in(std::to_string(i), "value number " + std::to_string(i)) + "\n";
  return s;
}

// On POSIX systems, writing past a file-size limit raises SIGXFSZ, which by default ends the
// process. The error text and status 1 expected here can only come from a process that outlives
// the signal and sees the write fail with EFBIG.
TEST(Quenlay, FailedWriteLeavesTheOldMasterAlone) {
  workdir dir;
  dir.write("a.csv", big_run(400));  // its master is far beyond the limit
  run_options limit;
  // In bytes. It goes to the child with the other run options, after the input has been written,
  // so it does not cut a.csv short.
  limit.file_size_limit = 4096;
  expect_failure(dir, {"a.csv"}, {std::strerror(EFBIG)}, 1, limit);
}

// Only the path is asked for in the diagnostic, not the system's wording, so the test does not
// depend on which step of writing the output fails.
TEST(Quenlay, FailsWhenMasterIsADirectory) {
  workdir dir;
  dir.write("a.csv", run_header + ok_row);
  // A file inside makes master.csv a directory that is not empty, so it cannot be replaced by a
  // plain rename or removed as an empty directory.
  dir.write("master.csv/inside", "x");
  expect_failure(dir, {"a.csv"}, {"master.csv"});
}

// The same path is input and output. If the output were opened over it before the run had been
// read in full, rows would be lost, and the comparison of the whole text would show it.
TEST(Quenlay, ReadsAnInputNamedMasterBeforeReplacingIt) {
  workdir dir;
  const int rows = 5000;
  dir.write("master.csv", big_run(rows));
  // The old file's name appears in the block headings like that of any other run, and V follows
  // the statistics as one of the first run's own columns.
  std::string want = master_header({"master.csv"}, stat_columns + ",V");
  for (int i = 0; i < rows; ++i)
    want += ones_out(std::to_string(i), "value number " + std::to_string(i));
  // The use of one file for both is a warning and not an error: the merge must still succeed and
  // give the complete new master.
  EXPECT_EQ(expect_warned(dir, {"master.csv"},
                          {"master.csv: this run is also the output: it was read as a run, then "
                           "replaced by the new master"}),
            want);
}

}  // namespace
}  // namespace quenlay::test
