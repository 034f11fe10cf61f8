// Cutting a table's rows into chunks of about a given amount of text, and
// the most text its rows can take.
#include "table/table_text.h"
#include "table/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlay {
namespace {

// `rows` rows of an ID, a note, a real and a flag; the rows in `long_rows`
// hold a note of `long_bytes` bytes of `fill`, the others a short one.
table noted_table(std::size_t rows, const std::vector<std::size_t>& long_rows,
                  std::size_t long_bytes, char fill) {
  std::vector<std::int64_t> ids;
  std::vector<double> reals;
  std::vector<std::uint8_t> flags;
  text_cells notes;
  std::size_t next_long = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    ids.push_back(static_cast<std::int64_t>(i));
    reals.push_back(static_cast<double>(i) / 7);
    flags.push_back(i % 3 == 0);
    bool is_long = next_long < long_rows.size() && long_rows[next_long] == i;
    if (is_long) ++next_long;
    notes.push(is_long ? std::string(long_bytes, fill) : "n" + std::to_string(i % 100));
  }
  table t(rows);
  t.push_back(column::of_integers("ID", ids));
  t.push_back(column::of_texts("Note", std::move(notes)));
  t.push_back(column::of_reals("r", reals));
  t.push_back(column::of_booleans("flag", flags));
  t.set_row_key("ID");
  return t;
}

std::uint64_t formed_bytes(const table& t, const std::vector<cell_source>& sources,
                           std::size_t first, std::size_t last) {
  std::uint64_t bytes = 0;
  format_rows(
      t, sources, first, last, 1 << 16, [&](std::string_view text) { bytes += text.size(); }, false,
      false);
  return bytes;
}

// Chunks cover the rows in order and hold about the target each, whatever
// rows of long notes lie among short ones: those make chunks of fewer rows,
// never a chunk a row. The estimate of all the text is near what is formed,
// and the bound is never below it.
TEST(TableText, ChunksHoldAboutTheTargetAroundLongRows) {
  constexpr std::size_t target = 64 << 10;
  struct chunk_case {
    const char* what;
    std::size_t rows;
    std::vector<std::size_t> long_rows;
    std::size_t long_bytes;
    char fill;
  };
  const std::vector<chunk_case> cases = {
      {"short rows alone", 30000, {}, 0, 'x'},
      {"two long notes first", 30000, {0, 1}, 100000, 'x'},
      {"a long note every 3000 rows", 30000, {5, 3005, 6005, 9005, 12005, 15005}, 90000, 'x'},
      {"a long note last", 30000, {29999}, 300000, 'x'},
      {"long notes of commas, quoted", 30000, {0, 1, 2}, 50000, ','},
      {"long notes of quotes, doubled", 30000, {0, 7000}, 50000, '"'},
      {"rows each longer than the target", 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 100000, 'x'},
      {"one row", 1, {}, 0, 'x'},
  };
  for (const chunk_case& c : cases) {
    SCOPED_TRACE(c.what);
    const table t = noted_table(c.rows, c.long_rows, c.long_bytes, c.fill);
    const std::vector<cell_source> sources = sources_of(t, false);
    const text_chunks chunks = chunks_of_text(t, sources, target);
    const std::uint64_t total = formed_bytes(t, sources, 0, c.rows);
    ASSERT_FALSE(chunks.ends.empty());
    EXPECT_EQ(chunks.ends.back(), c.rows);
    std::size_t first = 0;
    std::size_t one_row_chunks = 0;
    for (std::size_t end : chunks.ends) {
      ASSERT_GT(end, first);
      std::uint64_t bytes = formed_bytes(t, sources, first, end);
      // Doubled quotes are formed, not counted: a chunk holds at most twice
      // its count.
      if (end - first > 1) {
        EXPECT_LE(bytes, 2 * 2 * target) << "rows " << first << " to " << end;
      }
      one_row_chunks += end - first == 1;
      first = end;
    }
    // Rows longer than the target go a chunk each, and so may their
    // neighbours a few times over; the others share.
    EXPECT_LE(one_row_chunks, 3 * c.long_rows.size() + 1);
    EXPECT_LE(chunks.ends.size(), 4 * (total / target) + 4 * c.long_rows.size() + 2);
    EXPECT_GE(chunks.bytes, total / 2);
    EXPECT_LE(chunks.bytes, total + total / 4);
    EXPECT_GE(text_bound(t, sources), total);
  }
}

// The bound holds for the cells that grow most as text: reals whose shortest
// form is longer than a short input, integers at their widest, texts of
// quotes, constant texts.
TEST(TableText, BoundHoldsForTheWidestCells) {
  constexpr std::size_t rows = 64;
  std::vector<std::int64_t> ids, wide;
  std::vector<double> reals;
  text_cells quotes;
  for (std::size_t i = 0; i < rows; ++i) {
    ids.push_back(static_cast<std::int64_t>(i));
    wide.push_back(i % 2 ? INT64_MIN : INT64_MAX);
    reals.push_back(i % 2 ? -2.2250738585072014e-308 : -0.00012345678901234567);
    quotes.push(std::string(i, '"'));
  }
  table t(rows);
  t.push_back(column::of_integers("ID", ids));
  t.push_back(column::of_integers("wide", wide));
  t.push_back(column::of_reals("r", reals));
  t.push_back(column::of_texts("quotes", std::move(quotes)));
  t.push_back(column::of_texts("same", text_cells::constant("a\"b", rows)));
  t.set_row_key("ID");
  const std::vector<cell_source> sources = sources_of(t, false);
  EXPECT_GE(text_bound(t, sources), formed_bytes(t, sources, 0, rows));
}

}  // namespace
}  // namespace quenlay
