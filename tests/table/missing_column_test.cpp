// What a diagnostic says of a column that a file lacks.
#include "table/missing_column.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quenlay {
namespace {

std::string hint(std::string_view name, const std::vector<std::string_view>& names) {
  return missing_column(name, names);
}

TEST(MissingColumn, ListsTheNamesAndTheNearestOne) {
  struct hint_case {
    const char* name;
    std::string_view missing;
    std::vector<std::string_view> names;
    std::string message;
  };
  // Suggestions depend on how near a name is, not on its place in the list: against "Z Scalar",
  // both "Z Scalars" and "Z scalar" are one edit away, and the case difference wins though it
  // comes second. The separator hints need a single name: "a\tb" beside "c" is listed as it
  // stands. In "ID;Node;x\ty" two semicolons stand against one tab, and the hint is semicolons.
  const hint_case cases[] = {
      {"a case difference",
       "ID",
       {"Id", "Node"},
       "no column \"ID\"; it has \"Id\", \"Node\" (did you mean \"Id\"?)"},
      {"a leading space",
       "Z Scalar",
       {"Sig Scalar", " Z Scalar"},
       "no column \"Z Scalar\"; it has \"Sig Scalar\", \" Z Scalar\" (did you mean \" Z "
       "Scalar\"?)"},
      {"three edits in a long name",
       "Mean (Beta * BL) NZ",
       {"Mean (Beta*BL)NZ"},
       "no column \"Mean (Beta * BL) NZ\"; it has \"Mean (Beta*BL)NZ\" (did you mean "
       "\"Mean (Beta*BL)NZ\"?)"},
      {"the nearest of several",
       "Z Scalar",
       {"Z Scalars", "Z scalar"},
       "no column \"Z Scalar\"; it has \"Z Scalars\", \"Z scalar\" (did you mean \"Z scalar\"?)"},
      {"nothing close",
       "Z Scalar",
       {"Sig Scalar", "Node"},
       "no column \"Z Scalar\"; it has \"Sig Scalar\", \"Node\""},
      {"a one-column header with a comma inside quotes",
       "ID",
       {"a,b"},
       "no column \"ID\"; it has \"a,b\""},
      {"tabs",
       "ID",
       {"ID\tNode\tSig"},
       "no column \"ID\"; the file looks tab-separated, but run files are comma-separated"},
      {"semicolons",
       "ID",
       {"ID;Node;x\ty"},
       "no column \"ID\"; the file looks semicolon-separated, but run files are comma-separated"},
      {"tabs beside other columns are names",
       "ID",
       {"a\tb", "c"},
       "no column \"ID\"; it has \"a\tb\", \"c\""},
      {"no names", "ID", {}, "no column \"ID\"; the file has none"},
  };
  for (const hint_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hint(c.missing, c.names), c.message);
  }
}

TEST(MissingColumn, KeepsAWideOrLongHeaderShort) {
  std::vector<std::string> owned;
  for (int i = 0; i < 1000; ++i)
    owned.push_back("column " + std::to_string(i));
  std::vector<std::string_view> names(owned.begin(), owned.end());
  std::string wide = hint("ID", names);
  // The list must stop after ten names, "column 0" to "column 9", which leaves 1000 - 10 = 990 to
  // be counted rather than named.
  EXPECT_NE(wide.find("\"column 9\" and 990 more"), std::string::npos) << wide;

  // A long name is cut at a character's start, not in the middle of one.
  std::string long_name = std::string(59, 'a') + "\xC3\xA9" + std::string(1000, 'b');
  // The two bytes of the accented letter are the 60th and 61st of the name, so keeping 60 bytes
  // would leave half a character; 59 are kept.
  std::string cut = hint("ID", {long_name});
  EXPECT_EQ(cut, "no column \"ID\"; it has \"" + std::string(59, 'a') + "...\"");
  // Five names of 1061 bytes pass 5000 bytes in full. The " and " shows that names are also left
  // out here, though there are fewer than ten.
  std::string many_long = hint("ID", {long_name, long_name, long_name, long_name, long_name});
  EXPECT_LT(many_long.size(), 400u);
  EXPECT_NE(many_long.find(" and "), std::string::npos);
}

}  // namespace
}  // namespace quenlay
