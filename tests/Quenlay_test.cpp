// End-to-end: the built binary on small runs in a fresh directory.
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

namespace quenlay::test {
namespace {

using files = std::vector<std::pair<std::string, std::string>>;

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i)
    s += (i ? sep : "") + parts[i];
  return s;
}

// The master's header line for `args`, whose first run's columns other than
// "ID" are `tail`. Names here need no quoting.
std::string master_header(const std::vector<std::string>& args, const std::string& tail) {
  auto block = [&](const std::string& stat) {
    std::vector<std::string> names;
    for (const std::string& a : args)
      names.push_back(stat + " - " + a);
    return join(names, ",");
  };
  return "ID,No Sig Betas,No Sig Nodes,    ," + block("Mean (Beta * BL) NZ") + ",   ," +
         block("Mean Non 1 Scalar") + ",  ," + block("Z (Beta * BL)") + ", ," + block("Z Scalar") +
         ",," + tail + "\n";
}

// One master line: the key, the two counts ("betas,nodes"), the four blocks in
// written order (Mean NZ, Mean Non 1, Z Beta, Z Scalar; one field per run,
// comma-joined), each closed by its empty separator, then the first run's own
// columns.
std::string line(const std::string& key, const std::string& counts,
                 const std::array<std::string, 4>& blocks, const std::string& tail) {
  return key + "," + counts + ",," + blocks[0] + ",," + blocks[1] + ",," + blocks[2] + ",," +
         blocks[3] + ",," + tail + "\n";
}

// A lone run "r.csv" whose statistics are all 1 and that has one more column
// after them: its input row and the matching master line.
std::string ones_in(const std::string& key, const std::string& rest) {
  return key + ",1,1,1,1,1,1," + rest;
}
std::string ones_out(const std::string& key, const std::string& rest) {
  return line(key, "1,1", {"1", "1", "1", "1"}, "1,1,1,1,1,1," + rest);
}

void write_all(const workdir& dir, const files& fs) {
  for (const auto& [name, content] : fs)
    dir.write(name, content);
}

TEST(Quenlay, MergesTwoRunsSideBySide) {
  workdir dir;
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

// ---- Typing and written form of one column, through the whole pipeline ----

struct column_case {
  const char* name;
  // Per row: the raw field in the run, and its written form in the master.
  std::vector<std::pair<std::string, std::string>> cells;
};

TEST(Quenlay, TypesAColumnOverAllItsCellsAndWritesItsKind) {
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
    std::string in = run_header + ",V\n";
    std::string want = master_header({"r.csv"}, stat_columns + ",V");
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      in += ones_in(std::to_string(i), c.cells[i].first) + "\n";
      want += ones_out(std::to_string(i), c.cells[i].second);
    }
    workdir dir;
    dir.write("r.csv", in);
    EXPECT_EQ(expect_success(dir, {"r.csv"}), want);
  }
}

// ---- File-level dialect: line ends, blank lines, header naming ----

struct file_case {
  const char* name;
  std::string in;    // r.csv
  std::string want;  // master.csv
};

TEST(Quenlay, ReadsTheDialect) {
  const std::string v_header = master_header({"r.csv"}, stat_columns + ",V");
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
           line("", ",", {"", "", "", ""}, ",,,,,,")},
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
    workdir dir;
    dir.write("r.csv", c.in);
    EXPECT_EQ(expect_success(dir, {"r.csv"}), c.want);
  }
}

// ---- Assembly of the master ----

struct merge_case {
  const char* name;
  files in;
  std::vector<std::string> args;
  std::string want;
};

TEST(Quenlay, AssemblesTheMaster) {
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
           line("1", ",", {"3,7,", "4,8,", "1,5,", "2,6,"}, "1,1,1,2,3,4")},
      {"two runs of different lengths count in real form",
       {{"a.csv", run_header + "\n0,1,0,1,2,3,4\n1,1,1,1,2,3,4\n2,0,1,1,2,3,4\n"},
        {"b.csv", stat_columns + "\n1,1,5,6,7,8\n0,1,5,6,7,8\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns) +
           line("0", "2.0,1.0", {"3,7.0", "4,8.0", "1,5.0", "2,6.0"}, "1,0,1,2,3,4") +
           line("1", "1.0,2.0", {"3,7.0", "4,8.0", "1,5.0", "2,6.0"}, "1,1,1,2,3,4") +
           line("2", ",", {"3,", "4,", "1,", "2,"}, "0,1,1,2,3,4")},
      {"keys 1 to m pick the next row",
       {{"a.csv", run_header + "\n1,1,0,10,20,30,40\n2,0,1,11,21,31,41\n3,1,1,12,22,32,42\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("1", "0.0,1.0", {"31.0", "41.0", "11.0", "21.0"}, "1,0,10,20,30,40") +
           line("2", "1.0,1.0", {"32.0", "42.0", "12.0", "22.0"}, "0,1,11,21,31,41") +
           line("3", ",", {"", "", "", ""}, "1,1,12,22,32,42")},
      {"text keys match no row",
       {{"a.csv", run_header + "\na7,1,0,10,20,30,40\nb7,0,1,11,21,31,41\n"},
        {"b.csv", stat_columns + "\n1,1,5,6,7,8\n0,1,5,6,7,8\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns) +
           line("a7", ",", {",", ",", ",", ","}, "1,0,10,20,30,40") +
           line("b7", ",", {",", ",", ",", ","}, "0,1,11,21,31,41")},
      {"duplicate keys",
       {{"a.csv", run_header + "\n1,1,0,10,20,30,40\n1,0,1,11,21,31,41\n0,1,1,12,22,32,42\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("1", "0,1", {"31", "41", "11", "21"}, "1,0,10,20,30,40") +
           line("1", "0,1", {"31", "41", "11", "21"}, "0,1,11,21,31,41") +
           line("0", "1,0", {"30", "40", "10", "20"}, "1,1,12,22,32,42")},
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
           line("inf", ",", {"", "", "", ""}, "0,0,17,27,37,47")},
      {"integer keys out of range",
       {{"a.csv", run_header +
                      "\n0,1,0,10,20,30,40\n-1,0,1,11,21,31,41\n9223372036854775807,1,1,12,22,32,"
                      "42\n2,0,0,13,23,33,43\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("0", "1.0,0.0", {"30.0", "40.0", "10.0", "20.0"}, "1,0,10,20,30,40") +
           line("-1", ",", {"", "", "", ""}, "0,1,11,21,31,41") +
           line("9223372036854775807", ",", {"", "", "", ""}, "1,1,12,22,32,42") +
           line("2", "1.0,1.0", {"32.0", "42.0", "12.0", "22.0"}, "0,0,13,23,33,43")},
      {"boolean keys are no row numbers",
       {{"a.csv", run_header + "\ntrue,1,0,10,20,30,40\nFALSE,0,1,11,21,31,41\n"}},
       {"a.csv"},
       master_header({"a.csv"}, stat_columns) +
           line("True", ",", {"", "", "", ""}, "1,0,10,20,30,40") +
           line("False", ",", {"", "", "", ""}, "0,1,11,21,31,41")},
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
           line("1", ",", {",17,21", ",18,22", ",15,19", ",16,20"}, ",,,,,")},
      {"no run has rows",
       {{"a.csv", run_header + "\n"}, {"b.csv", "\n" + stat_columns + "\n\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns)},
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
           line("7", ",", {",", ",", ",", ","}, "True,True,1,True,3,4")},
      {"text significance joins",
       {{"a.csv", run_header + "\n0,x,1,1,1,1,1\n1,y,0,1,1,1,1\n"},
        {"b.csv", stat_columns + "\np,1,2,2,2,2\nq,1,2,2,2,2\n"}},
       {"a.csv", "b.csv"},
       master_header({"a.csv", "b.csv"}, stat_columns) +
           line("0", "xp,2", {"1,2", "1,2", "1,2", "1,2"}, "x,1,1,1,1,1") +
           line("1", "yq,1", {"1,2", "1,2", "1,2", "1,2"}, "y,0,1,1,1,1")},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    write_all(dir, c.in);
    EXPECT_EQ(expect_success(dir, c.args), c.want);
  }
}

// A first run whose data lines end in a comma: the first field labels the
// row, and the master looks each key up among those labels, not by position.
TEST(Quenlay, LooksKeysUpAmongRowLabels) {
  const std::string want =
      master_header({"r.csv", "b.csv"}, stat_columns + ",X") +
      line("0", "1,2", {"2.6,8.5", "3.6,9.5", "0.6,7.0", "1.6,7.5"}, "1,0,0.5,1.5,2.5,3.5,") +
      line("1", "1,0", {"2.5,8.75", "3.5,9.75", "0.5,8.0", "1.5,8.25"}, "0,1,0.6,1.6,2.6,3.6,");
  const std::string b = stat_columns + "\n1,1,7.0,7.5,8.5,9.5\n0,0,8.0,8.25,8.75,9.75\n";
  // Whole-valued real labels equal integer keys.
  for (const auto& [first, second] : {std::pair{"1", "0"}, std::pair{"1.0", "0.0"}}) {
    SCOPED_TRACE(first);
    workdir dir;
    dir.write("r.csv", run_header + ",X\n" + first + ",0,1,0,0.5,1.5,2.5,3.5,\n" + second +
                           ",1,0,1,0.6,1.6,2.6,3.6,\n");
    dir.write("b.csv", b);
    EXPECT_EQ(expect_success(dir, {"r.csv", "b.csv"}), want);
  }
}

// Sums match rows by label; a label on one side only leaves a missing cell
// there and makes the sum real, though every master row finds both sides.
TEST(Quenlay, SumsOverTheUnionOfLabels) {
  workdir dir;
  dir.write("a.csv", run_header + "\n0,1,0,1,2,3,4\n1,0,1,1,2,3,4\n");
  dir.write("b.csv", stat_columns + "\n5,1,1,50,60,70,80\n1,1,1,51,61,71,81\n0,0,1,52,62,72,82\n");
  EXPECT_EQ(expect_success(dir, {"a.csv", "b.csv"}),
            master_header({"a.csv", "b.csv"}, stat_columns) +
                line("0", "1.0,1.0", {"3,72", "4,82", "1,52", "2,62"}, "1,0,1,2,3,4") +
                line("1", "1.0,2.0", {"3,71", "4,81", "1,51", "2,61"}, "0,1,1,2,3,4"));
}

// ---- Failures: status, one diagnostic line, nothing touched ----

struct failure_case {
  const char* name;
  files in;
  std::vector<std::string> args;
  std::vector<std::string> fragments;
  int status = 1;
};

void run_failures(const std::vector<failure_case>& cases) {
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    write_all(dir, c.in);
    expect_failure(dir, c.args, c.fragments, c.status);
  }
}

const std::string ok_row = "\n0,1,1,1,1,1,1\n";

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
    std::string before, bad, after;
    int line;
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
    dir.write("a.csv", run_header + ok_row);
    dir.write("runs/b.csv", c.before + c.bad + c.after);
    std::vector<std::string> fragments = {"runs/b.csv", "line " + std::to_string(c.line)};
    if (c.exact_byte) fragments.push_back("byte " + std::to_string(c.before.size() + 1));
    expect_failure(dir, {"a.csv", "runs/b.csv"}, fragments);
  }
}

TEST(Quenlay, FailsOnClashesAndBadCounts) {
  const std::string two_rows = "\n0,1,1,1,1,1,1\n1,1,1,1,1,1,1\n";
  run_failures({
      {"the same argument twice",
       {{"a.csv", run_header + two_rows}},
       {"a.csv", "a.csv"},
       {"\"Z Scalar - a.csv\""}},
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
  std::string labels = run_header + "\n";
  for (int i = 0; i < 1000000; ++i)
    labels += "1,";
  labels += "0,0,0,0,0,0,0\n";
  for (int i = 0; i < 600; ++i)
    labels += "1,0,0,0,0,0,0\n";
  dir.write("a.csv", run_header + ok_row);
  dir.write("labels.csv", labels);
  run_options limited;
  limited.address_space_limit = rlim_t{256} << 20;
  expect_failure(dir, {"a.csv", "labels.csv"},
                 {"labels.csv: rows are labelled by 1000000 fields, which cannot match a single "
                  "\"ID\""},
                 1, limited);
#endif
}

// ---- Writing master.csv ----

std::string big_run(int rows) {
  std::string s = run_header + ",V\n";
  for (int i = 0; i < rows; ++i)
    s += ones_in(std::to_string(i), "value number " + std::to_string(i)) + "\n";
  return s;
}

TEST(Quenlay, FailedWriteLeavesTheOldMasterAlone) {
  workdir dir;
  dir.write("a.csv", big_run(400));  // its master is far beyond the limit
  run_options limit;
  limit.file_size_limit = 4096;
  expect_failure(dir, {"a.csv"}, {std::strerror(EFBIG)}, 1, limit);
}

TEST(Quenlay, FailsWhenMasterIsADirectory) {
  workdir dir;
  dir.write("a.csv", run_header + ok_row);
  dir.write("master.csv/inside", "x");
  expect_failure(dir, {"a.csv"}, {"master.csv"});
}

TEST(Quenlay, ReadsAnInputNamedMasterBeforeReplacingIt) {
  workdir dir;
  const int rows = 5000;
  dir.write("master.csv", big_run(rows));
  std::string want = master_header({"master.csv"}, stat_columns + ",V");
  for (int i = 0; i < rows; ++i)
    want += ones_out(std::to_string(i), "value number " + std::to_string(i));
  EXPECT_EQ(expect_success(dir, {"master.csv"}), want);
}

}  // namespace
}  // namespace quenlay::test
