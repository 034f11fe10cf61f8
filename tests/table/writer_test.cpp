// The master file's text: quoting and whole tables.
#include "table/writer.h"
#include "error.h"
#include "support/cells.h"
#include "support/e2e.h"
#include "support/real_text.h"
#include "table/random_table.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlay {
namespace {

using test::cells_of;
using test::describe;
using test::kind_name;

constexpr double inf = std::numeric_limits<double>::infinity();

using test::real_text;

TEST(AppendField, QuotesOnlyForCommaQuoteOrLineBreak) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"a\nb", "\"a\nb\""},
      {"a\r\nb", "\"a\r\nb\""},
      {"a\rb", "\"a\rb\""},
      {"\r", "\"\r\""},
      {"", ""},
      {"    ", "    "},
      {" x ", " x "},
      {"\t;'", "\t;'"},
      {"Z Scalar - a,b.csv", "\"Z Scalar - a,b.csv\""},
  };
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    std::string out = "x,";
    append_field(out, text);
    EXPECT_EQ(out, std::string("x,") + written);
  }
}

text_cells texts(const std::vector<const char*>& values) {
  return test::text_values(values);
}

TEST(FormatTable, WritesEachKindInItsForm) {
  constexpr double nan = missing_real;
  table t(3);
  t.push_back(column::of_integers("ID", {0, 1, 2}));
  t.push_back(column::of_integers("int", {5, -7, 0}));
  t.push_back(column::of_reals("real", {5.0, nan, -0.0}));
  t.push_back(column::of_booleans("bool", {1, 0, 1}));
  t.push_back(column::of_booleans("maybe", {1, missing_boolean, 0}));
  t.push_back(column::of_texts("a,b", texts({"say \"hi\"", nullptr, ""})));
  t.push_back(column::of_reals("none", {nan, nan, nan}));
  t.push_back(column::of_texts("    ", text_cells::constant("", 3)));
  t.push_back(column::of_texts("tail", texts({"x\r\ny", " pad ", "cr\ronly"})));
  t.push_back(column::of_texts("cr\r", texts({"", "", ""})));
  t.set_row_key("ID");
  EXPECT_EQ(format_table(t),
            "ID,int,real,bool,maybe,\"a,b\",none,    ,tail,\"cr\r\"\n"
            "0,5,5.0,True,True,\"say \"\"hi\"\"\",,,\"x\r\ny\",\n"
            "1,-7,,False,,,,, pad ,\n"
            "2,0,-0.0,True,False,,,,\"cr\ronly\",\n");
}

TEST(FormatTable, KeysInTheirColumnsForm) {
  table reals(3);
  reals.push_back(column::of_texts("v", texts({"a", "b", "c"})));
  reals.push_back(column::of_reals("ID", {1.0, missing_real, 2.5}));
  reals.set_row_key("ID");
  EXPECT_EQ(format_table(reals), "ID,v\n1.0,a\n,b\n2.5,c\n");

  table words(2);
  words.push_back(column::of_texts("ID", texts({"a7", "x,y"})));
  words.push_back(column::of_integers("n", {-3, 9223372036854775807}));
  words.set_row_key("ID");
  EXPECT_EQ(format_table(words), "ID,n\na7,-3\n\"x,y\",9223372036854775807\n");
}

// Columns that repeat an earlier one copy its text; a column that differs in
// one cell must not, and neither may a copy whose source left in an earlier
// block (small blocks make that happen mid-row).
TEST(FormatTable, RepeatedRealColumnsWriteTheirOwnCells) {
  std::mt19937_64 random(7);
  std::vector<double> a;
  for (int i = 0; i < 300; ++i) {
    a.push_back(std::bit_cast<double>(random() >> 2));
  }
  a[5] = missing_real;
  std::vector<double> near = a;
  near[250] = 1.5;
  std::vector<std::int64_t> ids(a.size());
  std::string expected = "ID,a,same,near,again,-a\n";
  for (std::size_t i = 0; i < a.size(); ++i) {
    ids[i] = static_cast<std::int64_t>(i);
    std::string cell = real_text(a[i]);
    expected += std::to_string(i) + "," + cell + "," + cell + "," + real_text(near[i]) + "," +
                cell + "," + real_text(-a[i]) + "\n";
  }
  std::vector<double> negated;
  for (double v : a)
    negated.push_back(-v);
  table t(a.size());
  t.push_back(column::of_integers("ID", ids));
  t.push_back(column::of_reals("a", a));
  t.push_back(column::of_reals("same", a));
  t.push_back(column::of_reals("near", near));
  t.push_back(column::of_reals("again", a));
  t.push_back(column::of_reals("-a", negated));
  t.set_row_key("ID");
  for (std::size_t block :
       {max_real_chars, std::size_t{64}, std::size_t{100}, std::size_t{1} << 16}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(format_table(t, block), expected);
  }
}

// Columns of zeros that differ in one cell each, off the cells that pick
// candidates, are each written as they are; only the true copy is copied.
TEST(FormatTable, ColumnsAlikeButForOneCellAreNoCopies) {
  constexpr std::size_t rows = 300;
  table t(rows);
  std::vector<std::int64_t> ids(rows);
  for (std::size_t i = 0; i < rows; ++i)
    ids[i] = static_cast<std::int64_t>(i);
  t.push_back(column::of_integers("ID", ids));
  std::vector<std::vector<double>> values;
  for (std::size_t k = 0; k < 6; ++k) {
    values.emplace_back(rows, 0.0);
    values.back()[7 + k] = 1.5 + static_cast<double>(k);
  }
  values.push_back(values[2]);
  for (std::size_t k = 0; k < values.size(); ++k)
    t.push_back(column::of_reals("c" + std::to_string(k), values[k]));
  t.set_row_key("ID");
  std::string expected = "ID,c0,c1,c2,c3,c4,c5,c6\n";
  for (std::size_t i = 0; i < rows; ++i) {
    expected += std::to_string(i);
    for (const std::vector<double>& v : values)
      expected += "," + real_text(v[i]);
    expected += "\n";
  }
  EXPECT_EQ(format_table(t), expected);
}

// A real key that later columns copy, with a text longer than any block
// between the original and its copies: the text's own room flushes (and
// grows) the block mid-row, so the copy must format afresh. A NaN of another
// payload is not bit-identical, so it is no copy.
TEST(FormatTable, CopiesSurviveFlushesInsideTexts) {
  const double other_nan = std::bit_cast<double>(std::bit_cast<std::uint64_t>(missing_real) | 1);
  std::vector<double> key = {-0.0, missing_real, inf, -1.2345678901234567e-300, 0.1};
  std::vector<double> near = key;
  near[1] = other_nan;
  std::string long_text(150, 'q');
  long_text[7] = '"';
  std::string quoted = "\"" + long_text.substr(0, 7) + "\"\"" + long_text.substr(8) + "\"";
  text_cells long_and_short;
  for (std::size_t i = 0; i < key.size(); ++i)
    long_and_short.push(i % 2 ? "s" : long_text);
  table t(key.size());
  t.push_back(column::of_reals("ID", key));
  t.push_back(column::of_texts("t", std::move(long_and_short)));
  t.push_back(column::of_reals("k", key));
  t.push_back(column::of_reals("near", near));
  t.push_back(column::of_reals("k2", key));
  t.set_row_key("ID");
  std::string expected = "ID,t,k,near,k2\n";
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::string k = real_text(key[i]);
    expected += k + "," + (i % 2 ? std::string("s") : quoted) + "," + k + "," + real_text(near[i]) +
                "," + k + "\n";
  }
  for (std::size_t block :
       {max_real_chars, std::size_t{49}, std::size_t{57}, std::size_t{160}, std::size_t{1} << 16}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(format_table(t, block), expected);
  }
}

// Texts longer than a quarter block go through it in pieces: header names
// and cells alike come out as one field formed whole would, wherever a
// quote or a comma falls against the pieces' ends.
TEST(FormatTable, LongTextsInPiecesAreWrittenAsWhole) {
  std::vector<std::string> values;
  for (std::size_t size : {1, 11, 12, 13, 47, 300}) {
    values.emplace_back(size, 'x');
    for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      std::string quoted(size, 'y');
      quoted[at] = '"';
      values.push_back(quoted);
      std::string comma(size, 'z');
      comma[at] = ',';
      values.push_back(comma);
    }
  }
  text_cells cells;
  for (const std::string& v : values)
    cells.push(v);
  table t(values.size());
  t.push_back(column::of_texts("ID", std::move(cells)));
  std::string name(200, 'n');
  name[99] = '"';
  t.push_back(column::of_texts(name, text_cells::constant(values.back(), values.size())));
  t.set_row_key("ID");
  std::string expected;
  append_field(expected, "ID");
  expected += ",";
  append_field(expected, name);
  expected += "\n";
  for (const std::string& v : values) {
    append_field(expected, v);
    expected += ",";
    append_field(expected, values.back());
    expected += "\n";
  }
  for (std::size_t block : {max_real_chars, std::size_t{50}, std::size_t{1} << 16}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(format_table(t, block), expected);
  }
}

TEST(FormatTable, NoRowsGivesTheHeaderAlone) {
  table t(0);
  t.push_back(column::of_integers("ID", {}));
  t.push_back(column::of_reals("", {}));
  t.push_back(column::of_texts(" ", text_cells::constant("", 0)));
  t.set_row_key("ID");
  EXPECT_EQ(format_table(t), "ID,, \n");
}

using test::random_table;

// A column that shares another's cells writes them as a copy of that column
// would, whatever its kind and wherever the blocks end.
TEST(FormatTable, SharedCellsWriteAsTheirCopies) {
  auto with = [](bool share) {
    table t = random_table(300, 5);
    for (const char* name : {"name", "r", "n", "f"}) {
      column again = *t.find(name);
      again.name = std::string(name) + " again";
      if (!share) again.own_cells();
      EXPECT_EQ(again.shares_cells_with(*t.find(name)), share);
      t.push_back(std::move(again));
    }
    t.set_row_key("ID");
    return t;
  };
  const table copied = with(false);
  const table shared = with(true);
  for (std::size_t block : {max_real_chars, std::size_t{100}, std::size_t{1} << 16}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(format_table(shared, block), format_table(copied, block));
  }
}

}  // namespace
}  // namespace quenlay
