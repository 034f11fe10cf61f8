// Column names from header fields: "Unnamed: i" and the ".1" repeats.
#include "table/header.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenlay {
namespace {

struct naming_case {
  std::vector<std::string_view> header;
  std::vector<std::string> names;
};

TEST(NameColumns, UnnamedAndRepeatedNames) {
  const naming_case cases[] = {
      {{"A", "B"}, {"A", "B"}},
      {{"A", "A", "A"}, {"A", "A.1", "A.2"}},
      // A numbered form that the header holds is never handed out.
      {{"A", "A", "A.1"}, {"A", "A.2", "A.1"}},
      {{"A.1", "A", "A"}, {"A.1", "A", "A.2"}},
      {{"A", "A.1", "A", "A.2", "A"}, {"A", "A.1", "A.3", "A.2", "A.4"}},
      {{"A", "A", "A.1", "A.1"}, {"A", "A.2", "A.1", "A.1.1"}},
      {{"", "x", ""}, {"Unnamed: 0", "x", "Unnamed: 2"}},
      {{"", "Unnamed: 0"}, {"Unnamed: 0", "Unnamed: 0.1"}},
      {{"Unnamed: 1", "", ""}, {"Unnamed: 1", "Unnamed: 1.1", "Unnamed: 2"}},
      {{"Unnamed", "Unnamed"}, {"Unnamed", "Unnamed.1"}},
      // Verbatim: case and spaces make names differ.
      {{"a", "A", " A", "A "}, {"a", "A", " A", "A "}},
      {{"Z Scalar", "Z Scalar"}, {"Z Scalar", "Z Scalar.1"}},
  };
  for (const naming_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.header));
    std::vector<std::string> names = name_columns(c.header);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  }
}

}  // namespace
}  // namespace quenlay
