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

// A first run whose header holds one name of 40 MB, and two rows: at every
// thread count, and to standard output, the name may be held about twice
// beside the master's copy of it, as one thread holds it.
TEST(QuenlayMemory, AHeaderOfALongNameIsHeldAboutTwiceAtEveryThreadCount) {
#if defined(QUENLAY_SANITIZED) || defined(QUENLAY_SANITIZED_THREAD)
  GTEST_SKIP() << "a sanitizer's own memory is resident too";
#else
  constexpr long name_kb = 40 * 1000;
  workdir dir;
  shell(dir, "{ printf '" + run_header + ",'; head -c " + std::to_string(name_kb * 1000) +
                 " /dev/zero | tr '\\0' h; printf '\\n0,1,0,1,2,3,4,x\\n1,0,1,5,6,7,8,y\\n'; } "
                 "> a.csv");
  dir.write("b.csv", run_header + "\n0,1,0,1,2,3,4\n1,0,1,5,6,7,8\n");
  std::string want;
  for (const char* threads : {"1", "2", "8"}) {
    for (bool to_standard_output : {false, true}) {
      SCOPED_TRACE(std::string(threads) + " threads" + (to_standard_output ? ", -o -" : ""));
      run_options options;
      if (to_standard_output) {
        dir.write("out.csv", "");
        options.stdout_file = dir.path() + "/out.csv";
      }
      outcome r =
          dir.run({"-j", threads, "-o", to_standard_output ? "-" : "master.csv", "a.csv", "b.csv"},
                  options);
      ASSERT_EQ(r.status, 0) << r.err;
      std::string master = dir.read(to_standard_output ? "out.csv" : "master.csv");
      if (want.empty()) want = master;
      EXPECT_TRUE(master == want) << "the masters differ";
      EXPECT_LT(r.peak_kb, 3 * name_kb + 20 * 1024) << "the name is 40 MB";
    }
  }
#endif
}

}  // namespace
}  // namespace quenlay::test
