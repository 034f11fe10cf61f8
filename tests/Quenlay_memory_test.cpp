// End to end: the memory that streaming the master holds stays far below
// the runs' size, even when the master is streamed a second time.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e.h"

namespace quenlay::test {
namespace {

// Two runs of 1.2 million rows (68 MB in all) whose count column turns real
// only in its last row: the guess of the kinds fails at the end, and the
// master is streamed again after a survey. The pages read before must go
// back as each pass reads on, or the runs stay resident whole.
TEST(QuenlayMemory, AWrongGuessFoundLateKeepsTheRunsUnresident) {
#if defined(QUENLAY_SANITIZED) || defined(QUENLAY_SANITIZED_THREAD)
  GTEST_SKIP() << "a sanitizer's own memory is resident too";
#else
  workdir dir;
  // Made by awk, so that this process, whose memory a child starts with,
  // stays small.
  for (const char* name : {"a.csv", "b.csv"}) {
    shell(dir,
          std::string("awk 'BEGIN { print \"") + run_header +
              ",Count\"; for (r = 0; r < 1200000; ++r) printf \"%d,%d,%d,%d.5,-1.25,%d,2,%s\\n\", "
              "r, r % 2, int(r / 2) % 2, r % 89, r % 3, r == 1199999 ? \"NA\" : r % 7 }' > " +
              name);
  }
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    outcome r = dir.run({"-j", threads, "a.csv", "b.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.peak_kb, 45 * 1024) << "the runs are 68 MB";
  }
#endif
}

}  // namespace
}  // namespace quenlay::test
