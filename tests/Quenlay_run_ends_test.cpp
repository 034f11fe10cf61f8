// End to end: a hint from the runs' last lines that their lengths differ
// changes how the master is built, never what it holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/random_runs.h"

namespace quenlay::test {
namespace {

// Large enough for the runs' ends to be read: over 1 MiB.
constexpr std::size_t rows = 12000;
constexpr std::size_t note_bytes = 300;

struct merged {
  outcome r;
  std::string master;
};

std::string first_run() {
  std::mt19937 random(5);
  return generate_run(random, {.rows = rows, .first = true, .note_bytes = note_bytes}).text;
}

// Quenlay on a.csv and b.csv in `dir`, b.csv being `later` written to a
// FIFO when `piped`, whose end cannot be read ahead.
merged merge(const std::string& later, bool piped, std::size_t threads) {
  workdir dir;
  dir.write("a.csv", first_run());
  std::string path = dir.path() + "/b.csv";
  std::vector<std::string> args = {"-j", std::to_string(threads), "a.csv", "b.csv"};
  if (!piped) {
    dir.write("b.csv", later);
    outcome r = dir.run(args);
    return {r, dir.exists("master.csv") ? dir.read("master.csv") : ""};
  }
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  child c = dir.start(args);
  // Opened for reading too, so that neither end waits for the other; fed
  // until the child has read it all or has ended.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  std::size_t done = 0;
  while (done < later.size() && !c.ended()) {
    ssize_t n = ::write(fd, later.data() + done, later.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::close(fd);
  outcome r = c.wait();
  return {r, dir.exists("master.csv") ? dir.read("master.csv") : ""};
}

TEST(QuenlayRunEnds, TheMasterIsTheSameWhateverTheLastLinesSuggest) {
  std::mt19937 random(7);
  auto later = [&](std::size_t n, std::size_t first_id = 0) {
    return generate_run(random, {.rows = n, .first_id = first_id, .note_bytes = note_bytes}).text;
  };
  struct case_ {
    const char* name;
    std::string run;
  };
  const case_ cases[] = {
      {"a later run 9 rows longer", later(rows + 9)},
      {"a later run a row shorter", later(rows - 1)},
      {"a later run as long whose IDs are not its row numbers", later(rows, 1)},
      {"a later run as long whose last ID is not its row number",
       later(rows - 1) + std::to_string(rows + 5) + ",0,1,0,1,2,3,\n"},
      {"a later run as long whose last row has a note over lines",
       later(rows - 1) + std::to_string(rows - 1) + ",0,1,0,1,2,3,\"a note\n7,0,1,0,1,2,3\"\n"},
  };
  ASSERT_GE(first_run().size(), std::size_t{1} << 20);
  for (const case_& c : cases) {
    for (std::size_t threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", -j " + std::to_string(threads));
      merged plain = merge(c.run, false, threads);
      merged piped = merge(c.run, true, threads);
      EXPECT_EQ(plain.r.status, piped.r.status) << plain.r.err;
      EXPECT_EQ(plain.r.err, piped.r.err);
      EXPECT_TRUE(plain.master == piped.master) << "the masters differ";
      EXPECT_FALSE(plain.master.empty());
    }
  }
}

// The bytes that `write` calls wrote, in strace's output `trace`.
std::uint64_t bytes_written(const std::string& trace) {
  static const std::regex call(R"(write\((\d+),.*\)\s+=\s+(\d+))");
  std::uint64_t total = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, call) && m[1] != "2") total += std::stoull(m[2]);
  }
  return total;
}

// A later run a few rows longer is told by its end: at one thread too, no
// master is written and dropped before the master is built in memory.
TEST(QuenlayRunEnds, ALongerLaterRunWritesTheMasterOnce) {
#ifdef QUENLAY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime does not work under strace";
#endif
  if (std::system("strace -f -qq -o /dev/null -e trace=write true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  std::mt19937 random(11);
  workdir dir;
  dir.write("a.csv", first_run());
  dir.write("b.csv", generate_run(random, {.rows = rows + 9, .note_bytes = note_bytes}).text);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    run_options traced;
    traced.wrapper = {"strace", "-f", "-qq", "-s", "0", "-e", "trace=write", "-o", "trace.txt"};
    outcome r = dir.run({"-j", threads, "a.csv", "b.csv"}, traced);
    ASSERT_EQ(r.status, 0) << r.err;
    std::uint64_t master = dir.read("master.csv").size();
    std::uint64_t written = bytes_written(dir.read("trace.txt"));
    EXPECT_GE(written, master);
    EXPECT_LT(written, master + master / 4) << "a master was written and dropped";
  }
}

}  // namespace
}  // namespace quenlay::test
