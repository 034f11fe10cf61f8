// End-to-end: how the built binary types a run's columns and writes each
// kind, and the file dialect it reads: line ends, blank lines, header names.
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

// ---- Typing and written form of one column, through the whole pipeline ----

struct column_case {
  const char* name;
  // Per row: the raw field in the run, and its written form in the master.
  std::vector<std::pair<std::string, std::string>> cells;
};

// Each case becomes a run with the seven standard columns and one more, V, holding the case's
// cells from top to bottom. The kind is settled by the column as a whole, so one cell can change
// how the others are written: 5 stays 5 among integers but becomes 5.0 beside an empty cell.
TEST(Quenlay, TypesAColumnOverAllItsCellsAndWritesItsKind) {
  // Integers are tried before reals: -0 beside an empty cell is 0.0, having been read as an
  // integer, but -0.0 among reals. 9223372036854775808 is one past the signed 64-bit range and
  // turns its column real, so the 1 below it becomes 1.0, while 1e400 exceeds the real range and
  // turns its column to text. Reals use the shortest digits that read back to the same value, with
  // an exponent from 1e16 up and below 0.0001: 9999999999999998 gets none, 0.00001 is 1e-05.
  const column_case cases[] = {
      {"integer forms",
       {{"007", "7"},
        {"+5", "5"},
        {"-0", "0"},
        {" 12 ", "12"},
        {"\"12\"", "12"},
        {"\t3\v\f", "3"},
        {"\" 6\r\n\"", "6"},
        {"00000000000000000000007", "7"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"}}},
      {"integers with an empty cell are reals", {{"5", "5.0"}, {"", ""}, {"-3", "-3.0"}}},
      {"-0 among integers with an empty cell is 0.0", {{"-0", "0.0"}, {"", ""}}},
      {"every missing-value marker",
       {{"7", "7.0"},   {"", ""},        {"\"\"", ""},     {"#N/A", ""}, {"#N/A N/A", ""},
        {"#NA", ""},    {"-1.#IND", ""}, {"-1.#QNAN", ""}, {"-NaN", ""}, {"-nan", ""},
        {"1.#IND", ""}, {"1.#QNAN", ""}, {"<NA>", ""},     {"N/A", ""},  {"NA", ""},
        {"NULL", ""},   {"NaN", ""},     {"n/a", ""},      {"nan", ""},  {"null", ""}}},
      {"markers are exact after unquoting",
       {{"5", "5"}, {" NA", " NA"}, {"Null", "Null"}, {"NAN", "NAN"}, {"\"NA\"", ""}, {"NA", ""}}},
      {"an all-missing column", {{"NA", ""}, {"", ""}}},
      {"real layout",
       {{"0.00001", "1e-05"},
        {"1e16", "1e+16"},
        {"123456.789", "123456.789"},
        {"0.0001", "0.0001"},
        {"1e15", "1000000000000000.0"},
        {"9999999999999998", "9999999999999998.0"},
        {"1.5e16", "1.5e+16"},
        {"1.2345e-7", "1.2345e-07"},
        {"1E100", "1e+100"},
        {"0.000099999", "9.9999e-05"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
        {"1e-300", "1e-300"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"0.1000000000000000055511151231257827021181583404541015625", "0.1"},
        {"123456789012345678901234567890.5", "1.2345678901234568e+29"},
        {"5", "5.0"},
        {"100", "100.0"},
        {"1E+2", "100.0"},
        {"1e0000000000000000005", "100000.0"},
        {"-2.", "-2.0"},
        {".5", "0.5"},
        {"+.5", "0.5"},
        {"-.5e-1", "-0.05"},
        {"1.50", "1.5"},
        {"  2.5e0\t", "2.5"},
        {"-0", "-0.0"},
        {"0", "0.0"},
        {"+0.0", "0.0"}}},
      {"infinity words",
       {{"INF", "inf"},
        {"-infinity", "-inf"},
        {"+Infinity", "inf"},
        {"iNfInItY", "inf"},
        {"inf", "inf"},
        {"-inf", "-inf"},
        {"+inf", "inf"},
        {"1", "1.0"}}},
      {"infinity words are not trimmed", {{" inf", " inf"}, {"1", "1"}}},
      {"a real beyond range makes text", {{"1e400", "1e400"}, {"1", "1"}}},
      {"an integer beyond 64 bits makes a real",
       {{"9223372036854775808", "9.223372036854776e+18"}, {"1", "1.0"}}},
      {"a negative integer beyond 64 bits makes a real",
       {{"-9223372036854775809", "-9.223372036854776e+18"}, {"0", "0.0"}}},
      {"no number forms beyond the decimal ones",
       {{"0x10", "0x10"},
        {"1e", "1e"},
        {"e5", "e5"},
        {"1.5e+", "1.5e+"},
        {".", "."},
        {"-", "-"},
        {"1 2", "1 2"},
        {"1_000", "1_000"},
        {"infinity ", "infinity "},
        {"  ", "  "},
        {"1", "1"}}},
      {"booleans", {{"tRuE", "True"}, {"false", "False"}, {"TRUE", "True"}, {"False", "False"}}},
      {"booleans with a missing cell", {{"true", "True"}, {"", ""}, {"FALSE", "False"}}},
      {"no booleans", {{"true", "true"}, {"1", "1"}, {"T", "T"}, {"no", "no"}, {" true", " true"}}},
      {"a real form in a text column stays as read", {{"1.50", "1.50"}, {"x", "x"}}},
      {"UTF-8 text is kept",
       {{"\u00e9t\u00e9", "\u00e9t\u00e9"},
        {"\u65e5\u672c", "\u65e5\u672c"},
        {"\U0001F600", "\U0001F600"}}},
      {"quoting",
       {{"\"a,\"\"b\"\"\"", "\"a,\"\"b\"\"\""},
        {"\"ab\"cd", "abcd"},
        {"\"ab\"\"c\"\"\"", "\"ab\"\"c\"\"\""},
        {"\"q,\"x", "\"q,x\""},
        {"\"\"x", "x"},
        {"x\"y", "\"x\"\"y\""},
        {" \"a\"", "\" \"\"a\"\"\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"l1\nl2\"", "\"l1\nl2\""},
        {"\"l1\r\nl2\"", "\"l1\r\nl2\""},
        {"\"a\rb\"", "\"a\rb\""},
        {" pad ", " pad "}}},
  };
  for (const column_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cells are pasted in raw, so a case whose cell holds a comma or a line break must bring its
    // own quotes, as the 6 followed by CR LF does.
    std::string in = run_header + ",V\n";
    // The master's header is the merged columns and then the first run's own, V last, which is
    // where the cells under test come out.
    std::string want = master_header({"r.csv"}, stat_columns + ",V");
    // Using i as the ID keeps the IDs equal to the row numbers, so rows stay in place and no
    // warning is due. The other fields are the same in every row, leaving V as the one thing that
    // varies.
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      in += ones_in(std::to_string(i), c.cells[i].first) + "\n";
      // The expected cell is given already quoted, so each pair states whether the writer needs
      // quotes: "ab"cd comes back as a bare abcd, but x"y as "x""y".
      want += ones_out(std::to_string(i), c.cells[i].second);
    }
    workdir dir;
    dir.write("r.csv", in);
    // The whole master is compared, so a change of kind in another column fails the case too.
    EXPECT_EQ(expect_success(dir, {"r.csv"}), want);
  }
}

// ---- File-level dialect: line ends, blank lines, header naming ----

struct file_case {
  const char* name;
  // Given byte for byte, with its own line ends and no final one added, since these are what some
  // cases test.
  std::string in;    // r.csv
  std::string want;  // master.csv
  // Empty unless a case gives it. The one that does has a row without an ID, so the run's IDs are
  // not its row numbers.
  std::vector<std::string> warnings = {};
};

TEST(Quenlay, ReadsTheDialect) {
  // Shared by the cases whose header is the standard columns and V; those that test names spell
  // out their own.
  const std::string v_header = master_header({"r.csv"}, stat_columns + ",V");
  // An empty name becomes Unnamed with its position counted from 0: ID is 0 and the six statistics
  // are 1 to 6, so the next field is 7, or 8 when V comes first. A repeated name takes the next
  // free number: in A,A,A.1 the second A cannot be A.1, which the third column has, and becomes
  // A.2. Z Scalar gets .1 because the standard columns already have it. In the case with a line of
  // commas, the empty cells turn the integer columns real, so row 0 is written with 0.0 and 1.0.
  const file_case cases[] = {
      {"CR LF and lone CR line ends, no final line end",
       run_header + ",V\r\n" + ones_in("0", "a") + "\r" + ones_in("1", "b") + "\r\n" +
           ones_in("2", "c"),
       v_header + ones_out("0", "a") + ones_out("1", "b") + ones_out("2", "c")},
      {"blank lines anywhere are no rows",
       "\n \t\n" + run_header + ",V\n\n" + ones_in("0", "a") + "\n\t \r\n" + ones_in("1", "b") +
           "\n  \n\n",
       v_header + ones_out("0", "a") + ones_out("1", "b")},
      {"a byte-order mark", "\xEF\xBB\xBF" + run_header + ",V\n" + ones_in("0", "a") + "\n",
       v_header + ones_out("0", "a")},
      {"a line of commas is a row of missing cells",
       run_header + ",V\n" + ones_in("0", "a") + "\n,,,,,,,\n",
       v_header +
           line("0.0", "1.0,1.0", {"1.0", "1.0", "1.0", "1.0"}, "1.0,1.0,1.0,1.0,1.0,1.0,a") +
           line("", ",", {"", "", "", ""}, ",,,,,,"),
       {"r.csv: the first run's IDs are not its row numbers (row 1 has no ID): every run's rows, "
        "its own too, are placed by reading the ID as a row number, so its blocks stand off its "
        "own columns"}},
      {"a short row is completed with missing cells",
       run_header + ",V\n" + ones_in("0", "a") + "\n1,1,1,1,1,1,1\n",
       v_header + ones_out("0", "a") + ones_out("1", "")},
      {"quoted line breaks do not end the row",
       run_header + ",V\r\n" + ones_in("0", "\"x\r\n\r\ny\"") + "\r\n" + ones_in("1", "b") + "\r\n",
       v_header + ones_out("0", "\"x\r\n\r\ny\"") + ones_out("1", "b")},
      {"integer keys are written in their own form",
       run_header + ",V\n" + ones_in("000", "a") + "\n" + ones_in("+1", "b") + "\n",
       v_header + ones_out("0", "a") + ones_out("1", "b")},
      {"repeated header names",
       run_header + ",A,A,A.1,B,B,B,Z Scalar\n" + ones_in("0", "p,q,r,s,t,u,9") + "\n",
       master_header({"r.csv"}, stat_columns + ",A,A.2,A.1,B,B.1,B.2,Z Scalar.1") +
           ones_out("0", "p,q,r,s,t,u,9")},
      {"an empty header field", run_header + ",,B\n" + ones_in("0", "u,b") + "\n",
       master_header({"r.csv"}, stat_columns + ",Unnamed: 7,B") + ones_out("0", "u,b")},
      {"a trailing comma on every line", run_header + ",V,\n" + ones_in("0", "a,") + "\n",
       master_header({"r.csv"}, stat_columns + ",V,Unnamed: 8") + ones_out("0", "a,")},
      {"quoted header names",
       "\"ID\"," + stat_columns + ",\"P,Q\", sp,\"\"\"q\"\"\",\"N\nL\"\n" +
           ones_in("0", "1,2,3,4") + "\n",
       "ID,No Sig Betas,No Sig Nodes,    ,Mean (Beta * BL) NZ - r.csv,   ,Mean Non 1 Scalar - "
       "r.csv,  ,Z (Beta * BL) - r.csv, ,Z Scalar - r.csv,," +
           stat_columns + ",\"P,Q\", sp,\"\"\"q\"\"\",\"N\nL\"\n" + ones_out("0", "1,2,3,4")},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the master.csv of one from being taken for the output of
    // the next.
    workdir dir;
    dir.write("r.csv", c.in);
    // The warnings are passed even when the list is empty, so cases with and without them go
    // through the same check before the master is compared.
    EXPECT_EQ(expect_warned(dir, {"r.csv"}, c.warnings), c.want);
  }
}

}  // namespace
}  // namespace quenlay::test
