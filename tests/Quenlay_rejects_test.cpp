// End-to-end: bad arguments, run files and clashes fail with a status and
// one diagnostic line, and touch nothing.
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

// ---- Failures: status, one diagnostic line, nothing touched ----

struct failure_case {
  const char* name;
  // A path such as "d.csv/inside" makes d.csv a directory, which is how a case puts a directory
  // where a run file is expected.
  files in;
  // Passed as they stand, so a case gets a missing file by naming a path here that `in` does not
  // create.
  std::vector<std::string> args;
  std::vector<std::string> fragments;
  // Only the call with no arguments sets this, to 2; the other cases rely on the 1.
  int status = 1;
};

// The directory is made inside the loop, so a case cannot pass or fail on files left by the one
// before it, and the trace ties a failed check to its table entry.
void run_failures(const std::vector<failure_case>& cases) {
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    write_all(dir, c.in);
    expect_failure(dir, c.args, c.fragments, c.status);
  }
}

// Some cases hold two faults to fix the order of checks. With "nope.csv" missing and "\xff.csv"
// badly encoded, the encoding is reported, so arguments are checked before files are opened. With
// an ID column lacking in a.csv and b.csv missing, b.csv is reported, so the ID is looked for only
// after the runs are read.
TEST(Quenlay, FailsOnBadArgumentsAndRunFiles) {
  run_failures({
      {"no arguments", {{"a.csv", run_header + ok_row}}, {}, {"usage"}, 2},
      {"a missing file",
       {{"a.csv", run_header + ok_row}},
       {"a.csv", "runs/nope.csv"},
       {"'runs/nope.csv'", std::strerror(ENOENT)}},
      {"a directory as a run",
       {{"a.csv", run_header + ok_row}, {"d.csv/inside", "x"}},
       {"a.csv", "d.csv"},
       {"d.csv", std::strerror(EISDIR)}},
      {"an argument that is not UTF-8, before anything is read",
       {{"a.csv", run_header + ok_row}, {"\xff.csv", run_header + ok_row}},
       {"nope.csv", "\xff.csv"},
       {"argument 2 '\\xFF.csv' is not valid UTF-8"}},
      {"a missing file whose name holds control characters, escaped",
       {{"a.csv", run_header + ok_row}},
       {"a.csv", "no\nsuch\t\x1b.csv"},
       {"'no\\nsuch\\t\\x1B.csv'", std::strerror(ENOENT)}},
      {"a repeated row label holding a carriage return, escaped",
       {{"r.csv", run_header + "\n\"x\ry\",0,1,1,1,1,1,1\n\"x\ry\",1,1,1,1,1,1,1\n"}},
       {"r.csv"},
       {"r.csv: the row label \"x\\ry\" appears twice"}},
      {"an empty file",
       {{"a.csv", run_header + ok_row}, {"e.csv", ""}},
       {"a.csv", "e.csv"},
       {"e.csv", "header"}},
      {"a file of blank lines", {{"e.csv", " \n\t\r\n\r\n"}}, {"e.csv"}, {"e.csv", "header"}},
      {"a byte-order mark alone", {{"e.csv", "\xEF\xBB\xBF"}}, {"e.csv"}, {"e.csv", "header"}},
      {"too many fields; blank lines count, quoted line breaks do not",
       {{"r.csv",
         run_header + ",X\n \t\n0,1,1,1,1,1,1,\"a\nb\"\n1,1,1,1,1,1,1,x\n\n2,1,1,1,1,1,1,x,y\n"}},
       {"r.csv"},
       {"r.csv:6:", "expected 8 fields, saw 9"}},
      {"too many fields with CR LF and CR line ends",
       {{"a.csv", run_header + ok_row},
        {"r.csv",
         stat_columns + "\r\n\r\n\"1\r\n\",1,1,1,1,1\r1,1,1,1,1,1\r\n1,1,1,1,1,1,1,1\r\n"}},
       {"a.csv", "r.csv"},
       {"r.csv:5:", "expected 6 fields, saw 8"}},
      {"too many fields after labelled rows",
       {{"r.csv", run_header + "\n9,0,1,1,1,1,1,1\n8,1,1,1,1,1,1,1,1\n"}},
       {"r.csv"},
       {"r.csv:3:", "expected 8 fields, saw 9"}},
      {"an unclosed quoted field",
       {{"r.csv", run_header + ",X\n0,1,1,1,1,1,1,\"open\n"}},
       {"r.csv"},
       {"r.csv: quoted field opened on line 2 is never closed"}},
      {"a statistic name with a leading space",
       {{"a.csv",
         "ID,Sig (Beta * BL),Sig Scalar,Z (Beta * BL), Z Scalar,Mean (Beta * BL) NZ,"
         "Mean Non 1 Scalar\n0,1,1,1,1,1,1\n"}},
       {"a.csv"},
       {"a.csv", "\"Z Scalar\""}},
      {"a header with spaces after the commas",
       {{"a.csv",
         "ID, Sig (Beta * BL), Sig Scalar, Z (Beta * BL), Z Scalar, Mean (Beta * BL) NZ,"
         " Mean Non 1 Scalar\n0,1,1,1,1,1,1\n"}},
       {"a.csv"},
       {"a.csv", "\"Sig (Beta * BL)\""}},
      {"a later run lacking a statistic",
       {{"a.csv", run_header + ok_row},
        {"b.csv",
         "Sig (Beta * BL),Sig Scalar,Z (Beta * BL),Z Scalar,Mean (Beta * BL) NZ\n1,1,1,1,1\n"}},
       {"a.csv", "b.csv"},
       {"b.csv", "\"Mean Non 1 Scalar\""}},
      {"a first run without ID",
       {{"a.csv", stat_columns + "\n1,1,1,1,1,1\n"}},
       {"a.csv"},
       {"a.csv", "\"ID\""}},
      {"a first run without ID fails after every run is read",
       {{"a.csv", stat_columns + "\n1,1,1,1,1,1\n"}},
       {"a.csv", "b.csv"},
       {"'b.csv'", std::strerror(ENOENT)}},
  });
}

TEST(Quenlay, RejectsInvalidUtf8ByByteAndLine) {
  struct utf8_case {
    const char* name;
    // The file is these three joined. Keeping `bad` in a literal of its own also keeps its hex
    // escapes apart from the text after them, as an escape takes in as many hex digits as follow
    // it.
    std::string before, bad, after;
    int line;
    // False for the surrogate and the cut-off sequence: their lead bytes ED and C3 are valid
    // starts, so the fault may be put on the lead byte or on what follows it. Those cases check
    // the line only.
    bool exact_byte;  // the first bad byte is unambiguously the one at fault
  };
  const utf8_case cases[] = {
      {"a stray continuation byte in the header", run_header + ",X", "\x80", "\n0,1,1,1,1,1,1,a\n",
       1, true},
      {"an overlong form after CR LF and a blank line",
       stat_columns + "\r\n\r\n1,1,1,1,1,1\r\n2,2,2,2,2,\"", "\xC0\xAF", "\"\r\n", 4, true},
      {"a byte that never occurs, lone CR line ends", stat_columns + "\r1,1,1,1,1,1\r\r1,1,1,1,1,",
       "\xFF", "\r", 4, true},
      {"beyond U+10FFFF", stat_columns + "\n1,1,1,1,1,", "\xF5\x80\x80\x80", "\n", 2, true},
      {"a surrogate", stat_columns + "\n1,1,1,1,1,x", "\xED\xA0\x80", "\n", 2, false},
      {"a sequence cut off by the end of the file", stat_columns + "\n1,1,1,1,1,1\n1,1,1,1,1,caf",
       "\xC3", "", 3, false},
  };
  for (const utf8_case& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    // A sound first run, so that the failure can come only from the second.
    dir.write("a.csv", run_header + ok_row);
    dir.write("runs/b.csv", c.before + c.bad + c.after);
    std::vector<std::string> fragments = {"runs/b.csv", "line " + std::to_string(c.line)};
    // The byte is counted from 1 and from the start of the file, not of the line: with 10 bytes
    // before it, the bad one is byte 11.
    if (c.exact_byte) fragments.push_back("byte " + std::to_string(c.before.size() + 1));
    expect_failure(dir, {"a.csv", "runs/b.csv"}, fragments);
  }
}

TEST(Quenlay, FailsOnClashesAndBadCounts) {
  // Starts with the line break that ends the header, so it is appended to run_header directly.
  const std::string two_rows = "\n0,1,1,1,1,1,1\n1,1,1,1,1,1,1\n";
  // The overflow cases add row 0 of both runs: 9223372036854775807 + 1 passes the top of the
  // signed 64-bit range and -9223372036854775808 + -1 the bottom. Label widths are a row's fields
  // less the header's: eight fields under six names give 2. The last case also leaves a quote open
  // in b.csv, yet a.csv must be the one reported, so the width is judged before the next run is
  // read.
  run_failures({
      {"the same argument twice",
       {{"a.csv", run_header + two_rows}},
       {"a.csv", "a.csv"},
       {"'a.csv' is given twice (a run is counted once)"}},
      {"a first-run column named like a count",
       {{"a.csv", run_header + ",No Sig Betas" + "\n0,1,1,1,1,1,1,5\n"}},
       {"a.csv"},
       {"\"No Sig Betas\""}},
      {"a first-run column named like a separator",
       {{"a.csv", run_header + ",  \n0,1,1,1,1,1,1,5\n"}},
       {"a.csv"},
       {"\"  \""}},
      {"a first-run column named like a block column",
       {{"a.csv", run_header + ",Z Scalar - a.csv\n0,1,1,1,1,1,1,5\n"}},
       {"a.csv"},
       {"\"Z Scalar - a.csv\""}},
      {"text significance meeting numbers",
       {{"a.csv", run_header + "\n0,1,1,1,1,1,1\n"}, {"b.csv", stat_columns + "\n1,x,1,1,1,1\n"}},
       {"a.csv", "b.csv"},
       {"Sig Scalar", "a.csv", "b.csv"}},
      {"text significance meeting booleans",
       {{"a.csv", run_header + "\n0,yes,1,1,1,1,1\n"},
        {"b.csv", stat_columns + "\ntrue,1,1,1,1,1\n"}},
       {"a.csv", "b.csv"},
       {"Sig (Beta * BL)", "a.csv", "b.csv"}},
      {"a count beyond 64 bits",
       {{"a.csv", run_header + "\n0,9223372036854775807,1,1,1,1,1\n"},
        {"b.csv", stat_columns + "\n1,1,1,1,1,1\n"}},
       {"a.csv", "b.csv"},
       {"\"No Sig Betas\""}},
      {"a count below 64 bits",
       {{"a.csv", run_header + "\n0,1,-9223372036854775808,1,1,1,1\n"},
        {"b.csv", stat_columns + "\n1,-1,1,1,1,1\n"}},
       {"a.csv", "b.csv"},
       {"\"No Sig Nodes\""}},
      {"repeated row labels",
       {{"a.csv", run_header + two_rows},
        {"b.csv", stat_columns + "\n5,1,1,1,1,1,1\n5,1,1,1,1,1,1\n"}},
       {"a.csv", "b.csv"},
       {"b.csv", "label"}},
      {"rows labelled by two fields",
       {{"a.csv", run_header + two_rows},
        {"b.csv", stat_columns + "\n0,0,1,1,1,1,1,1\n0,1,1,1,1,1,1,1\n"}},
       {"a.csv", "b.csv"},
       {"b.csv: rows are labelled by 2 fields, which cannot match a single \"ID\""}},
      {"a label width that cannot match fails as soon as the run is read",
       {{"a.csv", run_header + "\n0,0,0,1,1,1,1,1,1\n"}, {"b.csv", "\"a quote left open\n"}},
       {"a.csv", "b.csv"},
       {"a.csv: rows are labelled by 2 fields"}},
  });
}

// A first data row with a million extra leading fields: the width alone
// settles the failure, so it comes before a builder is made for each label
// field, well inside a limit of memory that those builders would pass.
TEST(Quenlay, FailsOnAWideLabelWithinBoundedMemory) {
#ifdef QUENLAY_SANITIZED
  GTEST_SKIP() << "an address-space limit cannot hold a sanitized binary";
#else
  workdir dir;
  // The first row comes to 1,000,007 fields under seven names, which leaves the 1,000,000 label
  // fields that the message must state.
  std::string labels = run_header + "\n";
  for (int i = 0; i < 1000000; ++i)
    labels += "1,";
  labels += "0,0,0,0,0,0,0\n";
  // Seven fields each, far fewer than the first row's, so these rows cannot raise the
  // too-many-fields error instead.
  for (int i = 0; i < 600; ++i)
    labels += "1,0,0,0,0,0,0\n";
  dir.write("a.csv", run_header + ok_row);
  dir.write("labels.csv", labels);
  run_options limited;
  // 256 MiB. The input is only about 2 MB, so reading it fits easily.
  limited.address_space_limit = rlim_t{256} << 20;
  // The status is the default one, spelled out only because the options come after it.
  expect_failure(dir, {"a.csv", "labels.csv"},
                 {"labels.csv: rows are labelled by 1000000 fields, which cannot match a single "
                  "\"ID\""},
                 1, limited);
#endif
}

}  // namespace
}  // namespace quenlay::test
