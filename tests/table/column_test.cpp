// Columns: copies share their cells until one is changed; text cells grow
// from the heap into a mapping of their own.
#include "table/column.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quenlay {
namespace {

// Enough texts to pass from the heap to a mapping and grow it several times,
// with cells empty, missing and longer than a page among them. Copies and
// moves keep every cell.
TEST(TextCells, KeepEveryCellAsTheyGrowCopyAndMove) {
  std::vector<std::string> expected;
  text_cells cells;
  for (std::size_t i = 0; i < 120000; ++i) {
    if (i % 101 == 0) {
      cells.push_missing();
      expected.push_back("<missing>");
      continue;
    }
    std::string text(i % 1999 == 0 ? 5000 : i % 37, static_cast<char>('a' + i % 26));
    if (!text.empty()) text.back() = static_cast<char>('0' + i % 10);
    cells.push(text);
    expected.push_back(text);
  }
  auto check = [&](const text_cells& c, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(c.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      std::string got = c.missing(i) ? "<missing>" : std::string(c.at(i));
      ASSERT_EQ(got, expected[i]) << "cell " << i;
    }
  };
  check(cells, "grown");
  text_cells copy = cells;
  check(copy, "copy");
  text_cells moved = std::move(copy);
  check(moved, "moved");
  copy = moved;
  check(copy, "assigned over a moved-from one");
  moved.push("tail");
  expected.push_back("tail");
  check(moved, "grown after the move");

  text_cells small;
  small.push("x");
  small = moved;
  check(small, "small assigned from large");
}

// A copy shares the cells; changing them through either copy leaves the
// other's as they were, whatever the kind.
TEST(Column, CopiesShareCellsUntilOneIsChanged) {
  column reals = column::of_reals("r", {1.5, missing_real});
  column copy = reals;
  EXPECT_TRUE(copy.shares_cells_with(reals));
  EXPECT_EQ(reals.cell_holders(), 2);
  copy.own_cells().reals[0] = 7;
  EXPECT_FALSE(copy.shares_cells_with(reals));
  EXPECT_EQ(reals.reals()[0], 1.5);
  EXPECT_EQ(copy.reals()[0], 7);

  text_cells texts;
  texts.push("a");
  column original = column::of_texts("t", std::move(texts));
  column changed = original;
  changed.own_cells().texts.push("b");
  EXPECT_EQ(original.size(), 1u);
  EXPECT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed.at(1).text, "b");

  // A column moved from holds no cells and reads as empty.
  column moved = std::move(changed);
  EXPECT_EQ(changed.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.size(), 2u);
}

}  // namespace
}  // namespace quenlay
