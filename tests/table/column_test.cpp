// Text cells: their bytes grow from the heap into a mapping of their own.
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

}  // namespace
}  // namespace quenlay
