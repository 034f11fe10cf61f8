// What one field is, and the kind that a column's fields settle on.
#include "table/field.h"
#include "support/cells.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quenlay {
namespace {

using test::cells_of;
using test::describe;
using test::kind_name;

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(IsMissingMarker, AcceptsExactlyTheMarkers) {
  // The empty field is a marker too, which is why "" stands for a missing cell in the builder
  // cases further down.
  const char* markers[] = {"",     "#N/A", "#N/A N/A", "#NA",     "-1.#IND", "-1.#QNAN",
                           "-NaN", "-nan", "1.#IND",   "1.#QNAN", "<NA>",    "N/A",
                           "NA",   "NULL", "NaN",      "n/a",     "nan",     "null"};
  for (const char* m : markers) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(is_missing_marker(m));
    // Fields longer than this skip the test for markers.
    EXPECT_LE(std::string_view(m).size(), longest_missing_marker);
  }
  // Compared exactly: no trimming, no case folding, no prefixes.
  const char* near_misses[] = {" NA",       "NA ",    "na",   "Na",        "nA",      "Nan",
                               "NAN",       "nAn",    "-NAN", "+nan",      "Null",    "NULL ",
                               "<na>",      "#n/a",   "N/a",  "#N/A N/A ", "#N/AN/A", "1.#ind",
                               "-1.#QNAN0", "1.#QNA", "None", "none",      "-",       " ",
                               "\t",        "0",      "NA\n", "\"\"",      "\xC2\xA0"};
  // "#N/A N/A " and "-1.#QNAN0" are nine bytes, one more than the longest markers listed above,
  // while "NA " and "1.#QNA" are short enough that length alone cannot rule them out.
  for (const char* m : near_misses) {
    SCOPED_TRACE(m);
    EXPECT_FALSE(is_missing_marker(m));
  }
}

TEST(ParseBoolean, TrueAndFalseInAnyCaseOnly) {
  const std::pair<const char*, bool> accepted[] = {
      {"true", true},   {"True", true},   {"TRUE", true},   {"tRuE", true},
      {"false", false}, {"False", false}, {"FALSE", false}, {"fAlSe", false},
  };
  for (const auto& [field, expected] : accepted) {
    SCOPED_TRACE(field);
    // Starting from the opposite of the expected value makes a parse that returns true without
    // storing its result fail the check below.
    bool value = !expected;
    ASSERT_TRUE(parse_boolean(field, value));
    EXPECT_EQ(value, expected);
  }
  // Spaces are not trimmed here, although the integer " 3 " is accepted in the builder cases.
  // Prefixes, longer words, digits and quoted words are refused as well, and so is the empty
  // field, which is for the marker test to recognise.
  const char* rejected[] = {" true", "true ", "1",   "0",     "yes",      "no", "T",
                            "F",     "t",     "tru", "truee", "\"true\"", "",   "falsey"};
  for (const char* field : rejected) {
    SCOPED_TRACE(field);
    bool value = false;
    EXPECT_FALSE(parse_boolean(field, value));
  }
}

// The expected form of a present real cell.
std::string r(double v) {
  // The text comes from describe itself, so a case states only the value and need not know how a
  // real cell is printed.
  return describe(cell{kind::real, false, 0, v, false, {}});
}

// A null field stands for a cell of a row too short to reach the column.
struct builder_case {
  const char* name;
  std::vector<const char*> fields;
  kind expected;
  // Whether the first feeding must end with needs_text_pass, that is, whether the fields have to
  // be fed a second time as text.
  bool text_pass;
  // A missing cell is written "-", a boolean T or F, and a text in single quotes, so the text '1'
  // cannot be taken for the integer 1.
  std::vector<std::string> cells;
};

// Adds the fields in row order. A null pointer goes to add_missing, while "" goes through add like
// any other field and is found missing there. The test calls this again with the same list for a
// text pass.
void feed(column_builder& b, const std::vector<const char*>& fields) {
  for (const char* f : fields) {
    if (f == nullptr) {
      b.add_missing();
    } else {
      b.add(f);
    }
  }
}

// The kind can change with a later field. Integers become reals at a missing cell, a decimal or a
// value beyond 64 bits: 9223372036854775808 is one past the largest signed integer and is held as
// 2^63. Booleans with a missing cell get a kind of their own, and booleans mixed with numbers are
// text. A column with no present cell is real.
TEST(ColumnBuilder, SettlesTheKindOverAllCells) {
  // The sign of "-0" depends on the whole column. With only integers and missing cells it is the
  // integer 0, but a decimal, an exponent or an infinity anywhere makes it -0.0, also in cells
  // already read: "-0", "NA", "1.5", "-0" gives -0.0 twice. The sign therefore has to be
  // recoverable until the last field is in.
  const builder_case cases[] = {
      {"all integers",
       {"1", "-2", "007", " 3 ", "+4"},
       kind::integer,
       false,
       {"1", "-2", "7", "3", "4"}},
      {"-0 as an integer is 0", {"-0", "5"}, kind::integer, false, {"0", "5"}},
      {"integers with a marker", {"1", "", "3"}, kind::real, false, {r(1), "-", r(3)}},
      {"integers after a marker", {"NA", "5", "6"}, kind::real, false, {"-", r(5), r(6)}},
      {"integers with a short row", {"1", nullptr}, kind::real, false, {r(1), "-"}},
      {"integers then a decimal", {"1", "2.5"}, kind::real, false, {r(1), r(2.5)}},
      {"-0 then a decimal", {"-0", "1.5"}, kind::real, false, {r(-0.0), r(1.5)}},
      // Integers held as reals for their missing cells: "-0" is the integer 0.
      {"-0 among integers with a marker", {"-0", "", "5"}, kind::real, false, {r(0), "-", r(5)}},
      {"-0 after a marker", {"NA", "-0", " -0 "}, kind::real, false, {"-", r(0), r(0)}},
      {"-0 and a marker, then a decimal",
       {"-0", "NA", "1.5", "-0"},
       kind::real,
       false,
       {r(-0.0), "-", r(1.5), r(-0.0)}},
      {"a marker and -0, then an exponent",
       {"", "-0", "1e2"},
       kind::real,
       false,
       {"-", r(-0.0), r(100)}},
      {"-0.0 with a marker", {"-0.0", "", "-0"}, kind::real, false, {r(-0.0), "-", r(-0.0)}},
      {"-0 with a marker, then infinity",
       {"-0", nullptr, "-inf"},
       kind::real,
       false,
       {r(-0.0), "-", r(-inf)}},
      {"integer beyond 64 bits",
       {"1", "9223372036854775808"},
       kind::real,
       false,
       {r(1), r(0x1p63)}},
      {"first field beyond 64 bits",
       {"-9223372036854775809", "1"},
       kind::real,
       false,
       {r(-0x1p63), r(1)}},
      {"integers then infinity",
       {"1", "-Infinity", "INF"},
       kind::real,
       false,
       {r(1), r(-inf), r(inf)}},
      {"underflow is zero", {"1", "1e-400"}, kind::real, false, {r(1), r(0)}},
      {"reals with markers",
       {"null", "2.5", "N/A", "-1e3"},
       kind::real,
       false,
       {"-", r(2.5), "-", r(-1000)}},
      {"numbers then text", {"1", "2.5", "x"}, kind::text, true, {"'1'", "'2.5'", "'x'"}},
      {"reals then a missing cell then text",
       {"1.50", "", "x"},
       kind::text,
       true,
       {"'1.50'", "-", "'x'"}},
      {"overflowing real is text", {"1.5", "1e400"}, kind::text, true, {"'1.5'", "'1e400'"}},
      {"spaced infinity is text", {"1.5", " inf"}, kind::text, true, {"'1.5'", "' inf'"}},
      {"integers then a boolean", {"1", "true"}, kind::text, true, {"'1'", "'true'"}},
      {"booleans then a number", {"true", "1"}, kind::text, true, {"'true'", "'1'"}},
      {"booleans", {"true", "FALSE", "tRuE"}, kind::boolean, false, {"T", "F", "T"}},
      {"booleans with a marker",
       {"True", "NA", "false"},
       kind::boolean_or_missing,
       false,
       {"T", "-", "F"}},
      {"booleans after a marker", {"", "true"}, kind::boolean_or_missing, false, {"-", "T"}},
      {"booleans with a short row",
       {"false", nullptr},
       kind::boolean_or_missing,
       false,
       {"F", "-"}},
      {"all missing", {"", "NA", nullptr, "nan"}, kind::real, false, {"-", "-", "-", "-"}},
      {"no cells", {}, kind::real, false, {}},
      {"text from the start", {"a", "", "1"}, kind::text, false, {"'a'", "-", "'1'"}},
      {"a spaced marker is text", {" NA", "1"}, kind::text, false, {"' NA'", "'1'"}},
      {"spaces only are text", {"1", "  "}, kind::text, true, {"'1'", "'  '"}},
  };
  for (const builder_case& c : cases) {
    // A reservation, short of the cells or beyond them, changes no cell.
    for (std::size_t reserved : {std::size_t{0}, std::size_t{1}, c.fields.size() + 3}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(reserved) + " reserved");
      // A new builder for each reservation, so that no kind or cell carries over from the round
      // before.
      column_builder b;
      b.reserve(reserved);
      feed(b, c.fields);
      // Text that follows fields already taken as numbers or booleans needs the second pass,
      // because their spelling matters again: "1.50" must come back as '1.50', not as 1.5. A
      // column whose first present field is text needs none.
      EXPECT_EQ(b.needs_text_pass(), c.text_pass);
      if (b.needs_text_pass()) {
        b.restart_as_text();
        // The second pass starts from the first field again, missing ones included, since
        // restarting must leave one cell for each field and not two.
        feed(b, c.fields);
      }
      column col = b.finish("col");
      EXPECT_EQ(col.name, "col");
      // Compared by name so that a failure prints the kinds as words.
      EXPECT_EQ(kind_name(col.type), kind_name(c.expected));
      EXPECT_EQ(cells_of(col), c.cells);
    }
  }
}

}  // namespace
}  // namespace quenlay
