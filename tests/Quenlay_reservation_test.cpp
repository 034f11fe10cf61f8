// End-to-end: the room set aside for the master and the calls that write it,
// watched through strace; and standard output when a count overflows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/runs.h"

namespace quenlay::test {
namespace {

// A first run of `rows` short rows and the same rows as a later run, with
// the first two rows' notes 1 MB of quoted text each.
std::string noted_run(std::size_t rows) {
  const std::string long_note = "\"" + std::string(500000, 'x') + std::string(500000, ',') + "\"";
  std::string run = "ID,Note," + stat_columns + "\n";
  for (std::size_t r = 0; r < rows; ++r) {
    run += std::to_string(r) + "," + (r < 2 ? long_note : "n" + std::to_string(r % 10));
    run += "," + std::to_string(r % 2) + ",1,0.5," + std::to_string(r % 7) + ".25,0.125,2\n";
  }
  return run;
}

bool strace_works() {
  return std::system("strace -f -qq -o /dev/null -e trace=fallocate,write true >/dev/null 2>&1") ==
         0;
}

// The lines of strace's log that begin a call of `call`.
std::vector<std::string> calls_of(const std::string& log, const std::string& call) {
  std::vector<std::string> calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find(call + "(");
    if (at != std::string::npos && (at == 0 || line[at - 1] == ' ')) calls.push_back(line);
  }
  return calls;
}

// The last argument of a logged call, "fallocate(3, 0, 331, 9281247) = 0".
std::uint64_t last_argument(const std::string& call) {
  std::size_t close = call.find(')');
  std::size_t comma = call.rfind(',', close);
  return std::stoull(call.substr(comma + 1, close - comma - 1));
}

// Two notes of 1 MB in the first rows of 100,000 short ones: the room set
// aside stays within eight times the runs' bytes, and a byte a cell and 50
// a row, however the first rows' text extrapolates; and the master goes out
// in calls of many rows, not a call a row. The same master at every count.
TEST(QuenlayReservation, OutlierFirstRowsSetAsideWithinTheBoundAndWriteInFewCalls) {
#ifdef QUENLAY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime does not work under strace";
#endif
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  constexpr std::size_t rows = 100000;
  const std::string run = noted_run(rows);
  workdir dir;
  dir.write("a.csv", run);
  dir.write("b.csv", run);
  const std::string want = expect_success(dir, {"-j", "1", "a.csv", "b.csv"});
  const std::uint64_t run_bytes = 2 * run.size();
  const std::uint64_t columns =
      static_cast<std::uint64_t>(std::count(want.begin(), want.begin() + want.find('\n'), ',')) + 1;
  const std::uint64_t bound = 8 * run_bytes + rows * (columns + 50);
  for (const char* threads : {"1", "2", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    for (const char* call : {"fallocate", "write"}) {
      SCOPED_TRACE(call);
      run_options options;
      options.wrapper = {
          "strace", "-f", "-qq", "-o", "trace.log", "-e", std::string("trace=") + call};
      outcome r = dir.run({"-j", threads, "-o", "out.csv", "a.csv", "b.csv"}, options);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(dir.read("out.csv") == want);
      const std::vector<std::string> calls = calls_of(dir.read("trace.log"), call);
      if (std::string(call) == "fallocate") {
        std::uint64_t asked = 0;
        for (const std::string& c : calls)
          asked += last_argument(c);
        EXPECT_LE(asked, bound) << calls.front();
      } else {
        // At least 16 KiB a call on average, with a few calls to spare.
        EXPECT_LE(calls.size(), want.size() / (16 << 10) + 16);
      }
    }
  }
}

// With -o -, a count that overflows in a late row fails the merge with its
// one line and status 1, after standard output has had at most the master's
// first lines, whole, of the rows before that row.
TEST(QuenlayReservation, StandardOutputHoldsOnlyWholeLinesBeforeAnOverflowingCount) {
  constexpr std::size_t rows = 70000;
  auto run_of = [](std::size_t count, bool overflowing) {
    std::string run = run_header + "\n";
    for (std::size_t r = 0; r < count; ++r) {
      bool big = overflowing && r + 1 == count;
      run += std::to_string(r) + "," + (big ? "9223372036854775807" : "1") + ",0,0.5,1,1.5,2\n";
    }
    return run;
  };
  workdir dir;
  dir.write("a.csv", run_of(rows, false));
  dir.write("b.csv", run_of(rows, true));
  // The master of the rows before the overflowing one.
  dir.write("short/a.csv", run_of(rows - 1, false));
  dir.write("short/b.csv", run_of(rows - 1, false));
  outcome shorter = dir.run({"-o", "-", "short/a.csv", "short/b.csv"});
  ASSERT_EQ(shorter.status, 0) << shorter.err;
  // Named as the full runs are.
  std::string before = shorter.out;
  for (std::size_t at; (at = before.find("short/")) != std::string::npos;)
    before.erase(at, 6);
  for (const char* threads : {"1", "2", "4", "8"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    outcome r = dir.run({"-j", threads, "-o", "-", "a.csv", "b.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Quenlay: \"No Sig Betas\" overflows: a sum exceeds the 64-bit integer range\n");
    EXPECT_TRUE(before.compare(0, r.out.size(), r.out) == 0)
        << "standard output is no start of the master's rows before the overflow";
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << "a line is cut";
  }
}

}  // namespace
}  // namespace quenlay::test
