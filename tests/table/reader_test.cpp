// Run files read from strings: naming, row shapes, labels, typing, failures.
#include "table/reader.h"
#include "support/cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"

namespace quenlay {
namespace {

using test::cells_of;
using test::describe;
using test::kind_name;

// Parses short run files held in strings with parse_table and checks the table or the failure that
// comes back. Expected cells are written as the text that cells_of gives: reals begin with r,
// texts stand in single quotes, booleans are T or F, and a dash is a missing cell. Tests of good
// input pass their table to expect_columns, which compares names, kinds and cells in column order.
// Tests of bad input go through parse_failure, which hands back the caught error so that its path,
// line and detail can be checked.
struct expected_column {
  std::string name;
  kind type;
  std::vector<std::string> cells;
};

// The ASSERT on the column count ends this helper before expected is indexed past its end, but the
// calling test goes on. Row labels are not compared here, so a test that expects them checks
// t.labels() itself.
void expect_columns(const table& t, const std::vector<expected_column>& expected) {
  ASSERT_EQ(t.columns().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const column& c = t.columns()[i];
    SCOPED_TRACE("column " + std::to_string(i) + " [" + expected[i].name + "]");
    EXPECT_EQ(c.name, expected[i].name);
    EXPECT_EQ(kind_name(c.type), kind_name(expected[i].type));
    EXPECT_EQ(cells_of(c), expected[i].cells);
    EXPECT_EQ(c.size(), t.rows());
  }
}

// The failure that parsing `data` as "runs/r.csv" raises.
error parse_failure(std::string_view data, const column_selection& keep = {}) {
  try {
    parse_table(data, "runs/r.csv", keep);
  } catch (const error& e) {
    return e;
  }
  // Reached only when parsing succeeds. The failure is recorded without ending the test, so an
  // error still has to be returned for the caller's own checks.
  ADD_FAILURE() << "no failure for [" << data << "]";
  return error::plain("");
}

// A column's kind must fit all its cells, and quotes around a field do not make it text: "12" and
// "-3" give integers. 007 is read as the integer 7, and the empty field under B is a missing cell
// in a real column.
TEST(ParseTable, TypesEachColumnOverAllItsCells) {
  table t = parse_table(
      "ID, Z Scalar,B,C,D,E\n"
      "0,1,1.5,true,x,\"12\"\n"
      "1,007,,False,\"y,\"\"z\"\"\",\"-3\"\n",
      "r.csv");
  EXPECT_EQ(t.rows(), 2u);
  EXPECT_FALSE(t.labels());
  EXPECT_FALSE(t.key());
  expect_columns(t, {{"ID", kind::integer, {"0", "1"}},
                     {" Z Scalar", kind::integer, {"1", "7"}},
                     {"B", kind::real, {"r1.5", "-"}},
                     {"C", kind::boolean, {"T", "F"}},
                     {"D", kind::text, {"'x'", "'y,\"z\"'"}},
                     {"E", kind::integer, {"12", "-3"}}});
}

// NA, null, N/A and an empty field, quoted or not, are missing cells, but " NA" with its space is
// text. Column b holds whole numbers only, yet is real because one cell is missing; column a has
// nothing but missing cells and is real too.
TEST(ParseTable, MarkersAndSpacedMarkers) {
  table t = parse_table("a,b,c\nNA,1,x\nnull,N/A, NA\n\"\",2,\n", "r.csv");
  expect_columns(t, {{"a", kind::real, {"-", "-", "-"}},
                     {"b", kind::real, {"r1", "-", "r2"}},
                     {"c", kind::text, {"'x'", "' NA'", "-"}}});
}

// The three bytes of the mark are dropped before the header, or the first name would not equal
// "ID". The same bytes in a later cell are data and make the column text.
TEST(ParseTable, SkipsTheByteOrderMarkOnlyAtTheStart) {
  table t = parse_table("\xEF\xBB\xBFID,x\n1,\xEF\xBB\xBF\n", "r.csv");
  expect_columns(t, {{"ID", kind::integer, {"1"}}, {"x", kind::text, {"'\xEF\xBB\xBF'"}}});
}

// An empty name takes its position counted from 0, here "Unnamed: 1", and the second "a" becomes
// "a.1". Columns without any cells are real.
TEST(ParseTable, HeaderOnlyGivesColumnsWithoutRows) {
  table t = parse_table("\n\na,,a\n\n", "r.csv");
  EXPECT_EQ(t.rows(), 0u);
  expect_columns(t,
                 {{"a", kind::real, {}}, {"Unnamed: 1", kind::real, {}}, {"a.1", kind::real, {}}});
}

// Lines of only spaces or tabs are skipped like empty ones. The line with a single comma has two
// empty fields, so it is a row of missing cells and turns both whole-number columns real.
TEST(ParseTable, BlankLinesAreNoRowsButALineOfCommasIs) {
  table t = parse_table("a,b\n\n1,2\n  \n\t\n,\r\n3,4\n\n", "r.csv");
  EXPECT_EQ(t.rows(), 3u);
  expect_columns(t, {{"a", kind::real, {"r1", "-", "r3"}}, {"b", kind::real, {"r2", "-", "r4"}}});
}

// The row "4" lacks b and c, and "5,6" lacks c. Filling them in changes the kinds: b goes from
// integer to real, and c from boolean to boolean_or_missing.
TEST(ParseTable, CompletesShortRowsWithMissingCells) {
  table t = parse_table("a,b,c\n1,2,true\n4\n5,6\n", "r.csv");
  expect_columns(t, {{"a", kind::integer, {"1", "4", "5"}},
                     {"b", kind::real, {"r2", "-", "r6"}},
                     {"c", kind::boolean_or_missing, {"T", "-", "-"}}});
}

// The header also ends in a comma, so it has three fields like the rows. No row is longer than the
// header, and hence there are no labels.
TEST(ParseTable, TrailingCommaOnEveryLineAddsAnUnnamedColumn) {
  table t = parse_table("a,b,\n1,2,\n3,4,\n", "r.csv");
  EXPECT_FALSE(t.labels());
  expect_columns(t, {{"a", kind::integer, {"1", "3"}},
                     {"b", kind::integer, {"2", "4"}},
                     {"Unnamed: 2", kind::real, {"-", "-"}}});
}

// The header has three fields and the first row four, the last one empty. The one extra field is
// taken from the front as the label, so "ID" names the second field of each row: 1 and 3, not 0
// and 1.
TEST(ParseTable, LongerFirstRowGivesRowLabels) {
  table t = parse_table("ID,A,B\n0,1,2,\n1,3,4,\n", "r.csv");
  EXPECT_EQ(t.rows(), 2u);
  expect_columns(t, {{"ID", kind::integer, {"1", "3"}},
                     {"A", kind::integer, {"2", "4"}},
                     {"B", kind::real, {"-", "-"}}});
  ASSERT_TRUE(t.labels());
  ASSERT_EQ(t.labels()->fields.size(), 1u);
  const column& label = t.labels()->fields[0];
  EXPECT_EQ(kind_name(label.type), "integer");
  EXPECT_EQ(cells_of(label), (std::vector<std::string>{"0", "1"}));
}

// Three fields in the first row against one in the header leave two label fields. The short row
// "z" fills only the first label; its second label and its A cell are missing.
TEST(ParseTable, RowLabelsOfSeveralFieldsAreTypedLikeColumns) {
  table t = parse_table("A\nx,1.5,10\ny,2,20\nz\n", "r.csv");
  expect_columns(t, {{"A", kind::real, {"r10", "r20", "-"}}});
  ASSERT_TRUE(t.labels());
  ASSERT_EQ(t.labels()->fields.size(), 2u);
  EXPECT_EQ(cells_of(t.labels()->fields[0]), (std::vector<std::string>{"'x'", "'y'", "'z'"}));
  EXPECT_EQ(kind_name(t.labels()->fields[1].type), "real");
  EXPECT_EQ(cells_of(t.labels()->fields[1]), (std::vector<std::string>{"r1.5", "r2", "-"}));
}

// line is where the offending record begins, counted as the scanner counts; expected is the width
// that rows are held to, and saw is the number of fields found.
struct too_many_case {
  const char* name;
  std::string data;
  std::size_t line;
  std::size_t expected;
  std::size_t saw;
};

// The first data row settles the width. In "a,b / k,1,2" it raises it from 2 to 3, so the later
// "k,3" is merely short while "k,4,5,6" fails. Where the first row is no longer than the header,
// as in "a / 1 / 2,3", the width stays 1 and the second row fails.
TEST(ParseTable, TooManyFieldsNamesExpectedSeenAndLine) {
  const too_many_case cases[] = {
      {"after a blank line", "a,b\n1,2\n\n3,4,5\n", 4, 2, 3},
      {"blank lines before the header count", "\n\na,b\n1,2\n3,4,5,6\n", 5, 2, 4},
      {"lone CR line ends", "a,b\r1,2\r3,4,5\r", 3, 2, 3},
      {"quoted line breaks do not count", "a,b\n\"x\ny\nz\",2\n3,4,5\n", 3, 2, 3},
      {"held to the labelled first row", "a,b\nk,1,2\nk,3\nk,4,5,6\n", 4, 3, 4},
      {"only the first data row may be longer", "a\n1\n2,3\n", 3, 1, 2},
  };
  for (const too_many_case& c : cases) {
    SCOPED_TRACE(c.name);
    error e = parse_failure(c.data);
    EXPECT_EQ(e.path(), "runs/r.csv");
    EXPECT_EQ(e.line(), c.line);
    // The space after the number keeps an expected 2 from matching a longer number such as 20.
    EXPECT_NE(e.detail().find("expected " + std::to_string(c.expected) + " "), std::string::npos)
        << e.what();
    EXPECT_NE(e.detail().find("saw " + std::to_string(c.saw)), std::string::npos) << e.what();
  }
}

// The order of the names in the selection does not matter, a name that is not in the header is
// ignored, and of the two columns headed c only the first is kept.
TEST(ParseTable, SelectionKeepsHeaderOrderAndStillChecksEveryField) {
  table t = parse_table("a,b,c,c\n1,x,2,3\n4,y,5,6\n", "r.csv",
                        column_selection::only({"c", "a", "absent"}));
  EXPECT_EQ(t.rows(), 2u);
  expect_columns(t, {{"a", kind::integer, {"1", "4"}}, {"c", kind::integer, {"2", "5"}}});

  // Fields of columns that are not kept are still split and counted.
  error e = parse_failure("a,b\n1,2\n3,4,5\n", column_selection::only({"a"}));
  EXPECT_EQ(e.line(), 3u);
  e = parse_failure("a,b\n1,\"2\n", column_selection::only({"a"}));
  EXPECT_NE(e.detail().find("line 2 "), std::string::npos) << e.what();
  // Nor is the byte check skipped for them.
  e = parse_failure("a,b\n1,\xFF\n", column_selection::only({"a"}));
  EXPECT_NE(e.detail().find("UTF-8"), std::string::npos) << e.what();
}

// Column n could be numeric until "word" arrives in its last row. Its earlier cells must then show
// the bytes of the file, '1.50' and '007', which could not be rebuilt from the numbers 1.5 and 7.
// Quoted fields come back unquoted, markers stay missing, and the column keep is still integer.
TEST(ParseTable, ColumnTurningTextLateKeepsEarlierFieldsVerbatim) {
  table t = parse_table(
      "n,b,s,keep\n"
      "1,true,1,1\n"
      "1.50,FALSE,\"2\",2\n"
      "007,NA,\"a\"\"b\"c,3\n"
      " 3,,\"x,y\",4\n"
      "-0,maybe,-0,5\n"
      "NA,1,\"\",6\n"
      "word,tRuE,z,7\n",
      "r.csv");
  expect_columns(t, {{"n", kind::text, {"'1'", "'1.50'", "'007'", "' 3'", "'-0'", "-", "'word'"}},
                     {"b", kind::text, {"'true'", "'FALSE'", "-", "-", "'maybe'", "'1'", "'tRuE'"}},
                     {"s", kind::text, {"'1'", "'2'", "'a\"bc'", "'x,y'", "'-0'", "-", "'z'"}},
                     {"keep", kind::integer, {"1", "2", "3", "4", "5", "6", "7"}}});
}

// Labels follow the same rule: once "k" makes them text, the first one is '1.0' as written, not a
// number printed again.
TEST(ParseTable, LabelsTurningTextLateKeepTheirText) {
  table t = parse_table("A\n1.0,10\nk,20\n", "r.csv");
  ASSERT_TRUE(t.labels());
  EXPECT_EQ(cells_of(t.labels()->fields[0]), (std::vector<std::string>{"'1.0'", "'k'"}));
  expect_columns(t, {{"A", kind::integer, {"10", "20"}}});
}

TEST(ParseTable, NoHeaderLine) {
  for (std::string data : {"", "\n", " \t\r\n\r\n  ", "\xEF\xBB\xBF", "\xEF\xBB\xBF\n \n"}) {
    // PrintToString escapes the line ends and the bytes of the mark, which would be unreadable in
    // a raw trace.
    SCOPED_TRACE(::testing::PrintToString(data));
    error e = parse_failure(data);
    EXPECT_EQ(e.path(), "runs/r.csv");
    EXPECT_NE(e.detail().find("no header"), std::string::npos) << e.what();
  }
}

// Repeats a whole string, where std::string's count constructor repeats one character only. Zero
// repeats give an empty string.
std::string repeated(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(ParseTable, Utf8AcrossTheScannersBlocks) {
  // Multi-byte characters at every place around the 64-byte blocks in which
  // the scanner checks the bytes.
  for (std::size_t pad = 0; pad < 140; ++pad) {
    // The six bytes "a,b\n1," come before the text. With pad 57 the two-byte character begins at
    // offset 63 and ends at 64, across the first block's end; larger pads move all three
    // characters over offset 128 as well.
    std::string text = std::string(pad, 'x') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    table t = parse_table("a,b\n1," + text + "\n2,x\n", "r.csv");
    expect_columns(
        t, {{"a", kind::integer, {"1", "2"}}, {"b", kind::text, {"'" + text + "'", "'x'"}}});
  }
}

TEST(ParseTable, NotUtf8NamesByteAndLine) {
  // Bytes are counted from 1, like lines; the byte-order mark counts.
  struct utf8_case {
    std::string data;
    std::string where;
  };
  // The position is that of the first byte of the bad sequence. In the last case two bytes of
  // header and 61 of x put \xC3 at byte 64, the end of the first block, and the y after it is no
  // continuation. The literal after the byte-order mark is split because a hex escape would
  // otherwise take in the letter a.
  const utf8_case cases[] = {
      {"a,b\n1,2\n3,\xFF\n", "byte 11 (line 3)"},
      {"\xEF\xBB\xBF"
       "a\n\n\xC3\xA9\n\xC0\x80\n",
       "byte 10 (line 4)"},
      {"\xE2\x82", "byte 1 (line 1)"},
      {"a\n\"x\ny\xED\xA0\x80\"\n", "byte 7 (line 2)"},
      // Bytes are checked as they are scanned, yet a file that is not UTF-8
      // is reported as such even when something else fails before the byte.
      {"a,b\n1,2,3\n4,\xFF\n", "byte 13 (line 3)"},
      {"a\n\"x\xFF", "byte 5 (line 2)"},
      // Past the first 64 bytes: inside a long quoted field, and a sequence
      // cut by the end of the data.
      {"a\n\"" + std::string(100, 'x') + "\xFF\"\n", "byte 104 (line 2)"},
      {"a\n" + repeated("x\n", 100) + "\xC3", "byte 203 (line 102)"},
      // Followed by plain ASCII that the scanner skips in blocks: a quoted
      // field's bytes, and a sequence cut at the end of a block.
      {"a\n\"" + std::string(100, 'x') + "\xFF\"\n" + repeated("1\n", 100), "byte 104 (line 2)"},
      {"a\n" + std::string(61, 'x') + "\xC3" + repeated("y\n", 100), "byte 64 (line 2)"},
  };
  for (const utf8_case& c : cases) {
    SCOPED_TRACE(c.where);
    error e = parse_failure(c.data);
    EXPECT_EQ(e.path(), "runs/r.csv");
    EXPECT_NE(e.detail().find("not valid UTF-8"), std::string::npos) << e.what();
    EXPECT_NE(e.detail().find(c.where), std::string::npos) << e.what();
  }
}

// Where the field opened is the scanner's to find (scanner_test.cpp); the
// table's diagnostic names the run.
TEST(ParseTable, UnclosedQuoteFailsNamingTheRun) {
  error e = parse_failure("a,b\n1,\"x\n");
  // The whole message is compared, so this also fixes how the path is joined to the detail.
  EXPECT_EQ(std::string(e.what()), "runs/r.csv: quoted field opened on line 2 is never closed");
}

}  // namespace
}  // namespace quenlay
