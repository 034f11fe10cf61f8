// What a run's two ends tell of its length, and when they are asked.
#include "run_ends.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run_bytes.h"
#include "support/e2e.h"

namespace quenlay {
namespace {

// The hint from a whole file's text, read as the ends of a file would be:
// its first `head` bytes and its last `tail`.
std::optional<std::uint64_t> rows_of(const std::string& text, std::size_t head = 1 << 16,
                                     std::size_t tail = 1 << 14) {
  // For a text shorter than both limits the two views overlap and each is the whole text. The full
  // size goes along, as the views alone do not show whether bytes between them were left out.
  std::string_view all = text;
  std::string_view first = all.substr(0, std::min(head, all.size()));
  // The clamp keeps the subtraction from wrapping below zero on a short text, where substr would
  // throw.
  std::string_view last = all.substr(all.size() - std::min(tail, all.size()));
  return rows_by_last_id(first, last, text.size());
}

TEST(RowsByLastId, ReadsTheLastLinesIdWhereItCanBeARowNumber) {
  using rows = std::optional<std::uint64_t>;
  const std::string header = "Node,ID,Count,Notes\n";
  // It has no final line feed, so that cases can add none, one or two. The last ID is 2 and row
  // numbers start at 0, hence 3 rows.
  const std::string rows3 = header + "a,0,1,x\nb,1,2,y\nc,2,3,z";
  // The last line's 40000 bytes exceed the 16384 of the tail, so the tail starts inside the quoted
  // field and never shows the ID.
  const std::string huge_last = header + "a,0,1,x\nb,1,2,\"" + std::string(40000, 'n') + "\"\n";
  struct case_ {
    const char* name;
    std::string text;
    rows want;
  };
  // A count is expected only where both ends bear it out. With IDs 1 and 2 the last line alone
  // would suggest 3 rows, but the first row's ID is not 0. The short row "b,1" has a plausible ID,
  // yet two fields under a header of four. A header with no rows gives 0, unlike an empty text,
  // which gives no answer.
  const case_ cases[] = {
      {"a final line feed", rows3 + "\n", 3},
      {"no final line feed", rows3, 3},
      {"CR LF", "Node,ID,Count,Notes\r\na,0,1,x\r\nb,1,2,y\r\n", 2},
      {"a quoted last field with commas", header + "a,0,1,x\nb,1,2,\"p,q\"\"r\"\n", 2},
      {"a quoted ID", header + "a,0,1,x\nb,\"1\",2,y\n", 2},
      {"a byte order mark before the header", "\xEF\xBB\xBF" + rows3, 3},
      {"a quoted header field over lines", "Node,ID,\"Co\nunt\",Notes\na,0,1,x\n", 1},
      {"a header-only run", header, 0},
      {"a header-only run without a line feed", "Node,ID,Count,Notes", 0},
      {"an empty run", "", std::nullopt},
      {"no ID column", "Node,Count\na,1\n", std::nullopt},
      {"an ID that is no number", header + "a,0,1,x\nb,seven,2,y\n", std::nullopt},
      {"a negative ID", header + "a,0,1,x\nb,-1,2,y\n", std::nullopt},
      {"an ID with a leading zero", header + "a,0,1,x\nb,01,2,y\n", std::nullopt},
      {"a real ID", header + "a,0,1,x\nb,1.0,2,y\n", std::nullopt},
      {"an ID past any row count", header + "a,0,1,x\nb,99999999999999999999,1,x\n", std::nullopt},
      {"a first row whose ID is not 0", header + "a,1,1,x\nb,2,2,y\n", std::nullopt},
      {"a first row longer than the bytes read",
       header + "a,0,1," + std::string(70000, 'n') + "\nb,1,2,y\n", std::nullopt},
      {"a labelled last row: a field more", header + "a,0,1,x\nL,b,1,2,y\n", std::nullopt},
      {"a short last row", header + "a,0,1,x\nb,1\n", std::nullopt},
      {"a blank last line", rows3 + "\n\n", std::nullopt},
      {"the tail of a quoted field over lines", header + "a,0,1,\"x\ny\"\n", std::nullopt},
      {"a last row longer than the bytes read", huge_last, std::nullopt},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(c.text), c.want);
  }
  // A header longer than the bytes read from the file's start cannot tell.
  std::string long_header = "Node,ID," + std::string(300, 'h') + "\na,0,x\n";
  EXPECT_EQ(rows_of(long_header, 100), std::nullopt);
  // The same text with the default head gives a count, which shows that the short head alone
  // caused the missing answer above.
  EXPECT_EQ(rows_of(long_header), 1u);
}

// A run of `rows` rows, large enough for its ends to be read.
std::string run_of(std::size_t rows, std::size_t first_id = 0) {
  // A row takes a little over 200 bytes, nearly all of them the note, so 6000 rows come to about
  // 1.2 MB.
  std::string text = "ID,Sig Scalar,Notes\n";
  std::string note(200, 'n');
  for (std::size_t i = 0; i < rows; ++i)
    text += std::to_string(first_id + i) + ",1," + note + "\n";
  return text;
}

TEST(RunEndsDiffer, ComparesEachPlainRunsLastIdWithTheFirsts) {
  const std::size_t rows = 6000;  // over 1 MiB
  test::workdir dir;
  dir.write("first.csv", run_of(rows));
  dir.write("same.csv", run_of(rows));
  dir.write("longer.csv", run_of(rows + 9));
  dir.write("shorter.csv", run_of(rows - 1));
  dir.write("small.csv", run_of(10));
  dir.write("small_longer.csv", run_of(11));
  // The added last line opens a quote that nothing closes, so it has no ID to read although the
  // rows before it are those of first.csv.
  dir.write("unreadable_end.csv", run_of(rows) + "\"open\n");
  // gzip replaces the copy with zipped.csv.gz. It holds the rows of longer.csv, so a true answer
  // would show that its contents had been looked at.
  test::shell(dir, "cp longer.csv zipped.csv && gzip -n zipped.csv");
  struct case_ {
    const char* name;
    std::vector<std::string> runs;
    bool want;
  };
  // Last IDs give 6000 rows for the first run against 6009 and 5999 for the longer and shorter
  // ones. An end that cannot tell counts as no difference, in the first run as in a later one. The
  // small pair does differ, 10 rows against 11, so its false comes from the size.
  const case_ cases[] = {
      {"one run", {"first.csv"}, false},
      {"as long", {"first.csv", "same.csv", "same.csv"}, false},
      {"a later run longer", {"first.csv", "same.csv", "longer.csv"}, true},
      {"a later run shorter", {"first.csv", "shorter.csv"}, true},
      {"a later run whose end cannot tell", {"first.csv", "unreadable_end.csv"}, false},
      {"a first run whose end cannot tell", {"unreadable_end.csv", "longer.csv"}, false},
      {"a compressed run is not read", {"first.csv", "zipped.csv.gz"}, false},
      {"a small first run is not read", {"small.csv", "small_longer.csv"}, false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const std::string& run : c.runs)
      paths.push_back(dir.path() + "/" + run);
    // Each case gets its own run_bytes, so nothing kept from an earlier case can answer for this
    // one.
    run_bytes bytes(paths);
    EXPECT_EQ(run_ends_differ(paths, bytes), c.want);
  }
}

}  // namespace
}  // namespace quenlay
