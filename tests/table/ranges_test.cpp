// Runs read in ranges of rows on threads, as the driver reads a large run,
// against reading them in order.
#include "table/ranges.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "error.h"
#include "support/random_runs.h"
#include "table/reader.h"
#include "table/run_fixtures.h"

namespace quenlay {
namespace {

using test::check_of;
using test::dump;
using test::random_run;

// What reading gives, the table or the failure, and the row-number check.
std::string read_as(std::string_view data, std::size_t threads, std::size_t range_bytes,
                    bool in_ranges) {
  row_number_check ids;
  ids.name = "ID";
  try {
    table t = in_ranges ? test::read_in_ranges(data, "r.csv", ids, threads, range_bytes)
                        : parse_table(data, "r.csv", {}, nullptr, &ids);
    return dump(t) + check_of(ids);
  } catch (const error& e) {
    return std::string("failure: ") + e.what();
  }
}

TEST(RangedRead, ReadsAsParseTable) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 150; ++trial) {
    bool labelled = trial % 5 == 4;
    std::string data = random_run(rng, 1 + rng() % 120, labelled);
    std::string expected = read_as(data, 1, 0, false);
    ASSERT_EQ(expected.rfind("failure", 0), std::string::npos) << expected << "\n" << data;
    for (std::size_t range_bytes : {16, 64, 333}) {
      for (std::size_t threads : {2, 3, 8}) {
        SCOPED_TRACE("trial " + std::to_string(trial) + ", ranges of " +
                     std::to_string(range_bytes) + " bytes, " + std::to_string(threads) +
                     " threads");
        ASSERT_EQ(read_as(data, threads, range_bytes, true), expected) << data;
      }
    }
  }
}

TEST(RangedRead, FailsAsParseTable) {
  std::mt19937 rng(5);
  // Two halves, so that the middle is where a record begins.
  std::string good = random_run(rng, 100, false);
  std::size_t middle = good.size();
  std::string second = random_run(rng, 100, false);
  good += second.substr(second.find('\n') + 1);
  const std::string failing[] = {
      good.substr(0, middle) + "1,2,3,4,5,6,7\n" + good.substr(middle),  // too many fields
      good + "1,2,\"never closed\n",
      good.substr(0, middle) + "1,\xff\n" + good.substr(middle),  // not UTF-8
      // not UTF-8 deep in a quoted field, which is scanned without the
      // delimiters' blocks
      good.substr(0, middle) + "1,\"" + std::string(300, 'y') + "\xff\"\n" + good.substr(middle),
      good.substr(0, middle) + "1,2,3\n" + good.substr(middle, 100) + "1,\"open\n",
  };
  for (const std::string& data : failing) {
    std::string expected = read_as(data, 1, 0, false);
    ASSERT_EQ(expected.rfind("failure", 0), 0u) << expected.substr(0, 300);
    for (std::size_t threads : {2, 8})
      EXPECT_EQ(read_as(data, threads, 64, true), expected);
  }
}

}  // namespace
}  // namespace quenlay
