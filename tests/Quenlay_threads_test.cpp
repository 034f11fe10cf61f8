// End to end: the master and the diagnostics are the same at every thread
// count, a failure being the one that reading the runs in order meets
// first; and -j's wrong uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"
#include "support/random_runs.h"
#include "support/same_everywhere.h"

namespace quenlay::test {
namespace {

using files = std::vector<std::pair<std::string, std::string>>;
using strings = std::vector<std::string>;

void write_all(const workdir& dir, const files& fs) {
  for (const auto& [name, content] : fs)
    dir.write(name, content);
}

// Small runs take one thread for each MiB of runs: this later run, with a
// note of 9 MiB that is quick to read, lets small ones use every thread
// asked for.
const std::string& long_note_run() {
  static const std::string text = [] {
    std::string note;
    while (note.size() < (std::size_t{9} << 20))
      note += "a long note, \"\"quoted\"\",\nover lines\r\n";
    return run_header + ",Notes\n0,1,0,1,2,3,4,\"" + note + "\"\n1,0,1,5,6,7,8,\n";
  }();
  return text;
}

std::string examples_file(const std::string& name) {
  std::ifstream in(std::string(QUENLAY_EXAMPLES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct merged {
  outcome r;
  std::string master;  // master.csv afterwards
};

// Runs Quenlay with `args` after each thread option (none: the default):
// the outcome with `-j 1` is returned, and every other count gives it too,
// master included.
merged same_at_every_thread_count(const workdir& dir, const strings& args) {
  merged one;
  same_at_thread_counts({1, 2, 3, 16, 0}, [&](std::size_t threads) {
    strings options;
    if (threads == 16) {
      options = {"--threads=16"};
    } else if (threads != 0) {
      options = {"-j", std::to_string(threads)};
    }
    options.insert(options.end(), args.begin(), args.end());
    merged m{dir.run(options), ""};
    m.master = dir.exists("master.csv") ? dir.read("master.csv") : "<no master.csv>";
    if (threads == 1) one = m;
    return "status " + std::to_string(m.r.status) + "\nout: " + m.r.out + "\nerr: " + m.r.err +
           "\nmaster:\n" + m.master;
  });
  return one;
}

TEST(QuenlayThreads, TheMasterIsTheSameAtEveryThreadCount) {
  std::mt19937 random(17);
  auto make = [&](run_shape shape) { return generate_run(random, shape).text; };
  run_shape first{.rows = 300, .first = true, .crlf = true};
  run_shape large{.rows = 48000, .first = true, .note_bytes = 700};
  struct case_ {
    const char* name;
    files runs;
    strings args;  // the runs, as named
    strings warnings;
  };
  const case_ cases[] = {
      {"the examples",
       {{"run1.csv", examples_file("run1.csv")},
        {"run2.csv", examples_file("run2.csv")},
        {"run3.csv", examples_file("run3.csv")},
        {"notes.csv", long_note_run()}},
       {"run1.csv", "run2.csv", "run3.csv", "notes.csv"},
       {"notes.csv: has 2 rows, 10 fewer than the master's 12: master rows 2 to 11 get no cells "
        "from it, and so no counts"}},
      {"quotes over lines, CR LF, labels and lengths apart",
       {{"a.csv", make(first)},
        {"b.csv", make({.rows = 300, .labelled = true})},
        {"c.csv", make({.rows = 120, .crlf = true})},
        {"d.csv", make({.rows = 500, .labelled = true, .crlf = true})},
        {"e.csv", make({.rows = 300, .first_id = 1})},
        {"notes.csv", long_note_run()}},
       {"a.csv", "b.csv", "c.csv", "d.csv", "e.csv", "notes.csv"},
       {"c.csv: has 120 rows, 180 fewer than the master's 300: master rows 120 to 299 get no cells "
        "from it, and so no counts",
        "e.csv: row 0 has ID 1; its rows are placed by row number, not by ID",
        "notes.csv: has 2 rows, 298 fewer than the master's 300: master rows 2 to 299 get no cells "
        "from it, and so no counts"}},
      {"large runs, one labelled, a compressed one and a short one",
       {{"large.csv", make(large)},
        {"labelled.csv", make({.rows = 48000, .labelled = true, .note_bytes = 700})},
        {"z.csv", make({.rows = 48000})},
        {"short.csv", make({.rows = 700, .crlf = true})}},
       {"large.csv", "labelled.csv", "z.csv.gz", "short.csv"},
       {"short.csv: has 700 rows, 47300 fewer than the master's 48000: master rows 700 to 47999 "
        "get no cells from it, and so no counts"}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    write_all(dir, c.runs);
    if (std::count(c.args.begin(), c.args.end(), "z.csv.gz") != 0) shell(dir, "gzip -n z.csv");
    merged one = same_at_every_thread_count(dir, c.args);
    EXPECT_EQ(one.r.status, 0) << one.r.err;
    EXPECT_EQ(one.r.out, "");
    EXPECT_EQ(one.r.err, warning_lines(c.warnings));
    EXPECT_TRUE(one.master.starts_with("ID,No Sig Betas,")) << one.master.substr(0, 200);
  }
}

// Threads take address space of their own: under a limit that one thread
// fits in, as many as asked for must not fail.
TEST(QuenlayThreads, AnAddressSpaceLimitThatOneThreadFitsTakesAnyThreadCount) {
#ifdef QUENLAY_SANITIZED
  GTEST_SKIP() << "an address-space limit cannot hold a sanitized binary";
#else
  std::mt19937 random(23);
  workdir dir;
  write_all(dir, {{"a.csv",
                   generate_run(random, {.rows = 150000, .first = true, .note_bytes = 200}).text},
                  {"b.csv", generate_run(random, {.rows = 150000, .note_bytes = 200}).text}});
  run_options limited;
  limited.address_space_limit = rlim_t{300} << 20;
  outcome one = dir.run({"-j", "1", "-o", "one.csv", "a.csv", "b.csv"}, limited);
  ASSERT_EQ(one.status, 0) << one.err;
  outcome many = dir.run({"-j", "8", "-o", "many.csv", "a.csv", "b.csv"}, limited);
  EXPECT_EQ(many.status, 0) << many.err;
  EXPECT_TRUE(dir.read("many.csv") == dir.read("one.csv")) << "the masters differ";
#endif
}

// Runs that together exceed an address-space limit are read a part at a
// time on every path (one pass, a survey for standard output, and the
// survey after kinds that change late), at every thread count.
TEST(QuenlayThreads, RunsLargerThanAnAddressSpaceLimitStreamWithinIt) {
#ifdef QUENLAY_SANITIZED
  GTEST_SKIP() << "an address-space limit cannot hold a sanitized binary";
#else
  std::mt19937 random(29);
  workdir dir;
  const strings runs = {"a.csv", "b.csv", "c.csv", "d.csv"};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::string text =
        generate_run(random, {.rows = 120000, .first = i == 0, .note_bytes = 200}).text;
    bytes += text.size();
    dir.write(runs[i], text);
  }
  run_options limited;
  limited.address_space_limit = rlim_t{32} << 20;
  ASSERT_GT(bytes, std::size_t{*limited.address_space_limit})
      << "the runs would fit in the limit together";
  strings reference_args = {"-j", "1", "-o", "reference.csv"};
  reference_args.insert(reference_args.end(), runs.begin(), runs.end());
  outcome reference = dir.run(reference_args);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string expected = dir.read("reference.csv");
  for (const char* threads : {"1", "2", "8"}) {
    for (bool to_standard_output : {false, true}) {
      SCOPED_TRACE(std::string("-j ") + threads + (to_standard_output ? " -o -" : ""));
      strings args = {"-j", threads, "-o", to_standard_output ? "-" : "limited.csv"};
      args.insert(args.end(), runs.begin(), runs.end());
      outcome r = dir.run(args, limited);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, reference.err);
      EXPECT_TRUE((to_standard_output ? r.out : dir.read("limited.csv")) == expected)
          << "the masters differ";
    }
  }
#endif
}

// Several runs that fail, in different ways and at different times: the
// diagnostic is the one that reading in order gives, every time.
TEST(QuenlayThreads, AFailureIsTheFirstThatReadingInOrderMeets) {
  std::mt19937 random(23);
  auto good = [&](std::size_t rows = 20) { return generate_run(random, {.rows = rows}).text; };
  const std::string first = generate_run(random, {.rows = 20, .first = true}).text;
  // Run 3 is large and fails only at its end, long after the small ones
  // after it have failed.
  const std::string late_failure =
      generate_run(random, {.rows = 8000, .note_bytes = 200}).text + "\"never closed\n";
  const std::string bad_utf8 = run_header + "\n0,1,1,1,1,1,\xC3(\n";
  const std::string too_long = run_header + "\n0,1,1,1,1,1,1\n1,1,1,1,1,1,1,1,1\n";
  const std::string no_column = replace_all(good(), "Z Scalar", "Z scalar");
  const std::string text_statistic = run_header + "\n0,x,1,1,1,1,1\n1,y,1,1,1,1,1\n";
  const std::string no_id = replace_all(first, "ID,", "Node,");
  const std::string large_bad_end =
      generate_run(random, {.rows = 48000, .note_bytes = 700}).text + "1,2,3,4,5,6,7,8,9\n";
  struct case_ {
    const char* name;
    strings runs;  // r1.csv, r2.csv, ..., then zeros.csv
    std::string fragment;
    int repeats;  // at -j 8
  };
  const case_ cases[] = {
      {"runs 3, 5 and 7 malformed and run 6 lacking a column",
       {first, good(), late_failure, good(), bad_utf8, no_column, too_long, good()},
       "r3.csv: quoted field opened on line 8002 is never closed",
       10},
      {"a run lacking a column before malformed ones",
       {first, good(), good(), no_column, good(), too_long, bad_utf8},
       "r4.csv: no column \"Z Scalar\"",
       6},
      {"a first run without ID fails only once every run is read",
       {no_id, good(), good(), good(), bad_utf8, good()},
       "r5.csv: not valid UTF-8",
       4},
      {"a text statistic fails only in the assembly, after the runs are read",
       {first, text_statistic, good(), good(), good(), good(), too_long},
       "r7.csv:3: expected 7 fields, saw 9",
       4},
      {"a large run that fails at its end before a small one that fails at once",
       {first, large_bad_end, good(), bad_utf8, too_long},
       "r2.csv:48002: expected 8 fields, saw 9",
       2},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    strings args;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      args.push_back("r" + std::to_string(i + 1) + ".csv");
      dir.write(args.back(), c.runs[i]);
    }
    // Last, 8 MiB of zeros, as a file made and never written leaves: one
    // more malformed run, which fails only once scanned, and which lets
    // these small runs use every thread asked for (one a MiB of runs).
    shell(dir, "truncate -s 8M zeros.csv");
    args.push_back("zeros.csv");
    dir.write("master.csv", "ID,old\n0,kept\n");
    merged one = same_at_every_thread_count(dir, args);
    expect_diagnostic(one.r, {c.fragment});
    strings eight = {"-j", "8"};
    eight.insert(eight.end(), args.begin(), args.end());
    for (int k = 0; k < c.repeats; ++k) {
      outcome r = dir.run(eight);
      ASSERT_EQ(r.err, one.r.err) << "at try " << k + 1;
      ASSERT_EQ(r.status, 1);
    }
    // The failure leaves the old master, and nothing else, behind.
    expect_failure(dir, eight, {c.fragment});
  }
}

TEST(QuenlayThreads, AWrongThreadCountIsAUsageError) {
  auto not_a_count = [](const std::string& option, const std::string& value) {
    return "Quenlay: option '" + option + "' needs a number of threads from 1 to 1024, not '" +
           value + "' (see 'Quenlay --help')\n";
  };
  const std::pair<strings, std::string> cases[] = {
      {{"-j", "x", "a.csv"}, not_a_count("-j", "x")},
      {{"-j", "0", "a.csv"}, not_a_count("-j", "0")},
      {{"--threads", "1025", "a.csv"}, not_a_count("--threads", "1025")},
      {{"--threads=-2", "a.csv"}, not_a_count("--threads", "-2")},
      {{"-j", "2.5", "a.csv"}, not_a_count("-j", "2.5")},
      // The usage error comes before any run is looked at.
      {{"-j", "many", "bad.csv", "missing.csv"}, not_a_count("-j", "many")},
      {{"-j"}, "Quenlay: option '-j' needs a value (see 'Quenlay --help')\n"},
      {{"--threads="}, "Quenlay: option '--threads' needs a value (see 'Quenlay --help')\n"},
  };
  for (const auto& [args, diagnostic] : cases) {
    SCOPED_TRACE(diagnostic);
    workdir dir;
    write_all(dir, {{"a.csv", run_header + "\n0,1,1,1,1,1,1\n"}, {"bad.csv", "\"open\n"}});
    expect_failure(dir, args, {}, 2);
    EXPECT_EQ(dir.run(args).err, diagnostic);
  }
}

TEST(QuenlayThreads, AfterTheFirstRunFileDashJIsARun) {
  const std::string two_rows = run_header + "\n0,1,1,1,1,1,1\n1,0,1,2,2,2,2\n";
  workdir dir;
  dir.write("a.csv", two_rows);
  expect_failure(dir, {"a.csv", "-j", "2"},
                 {"cannot open '-j': No such file or directory (options go before the first run "
                  "file; see 'Quenlay --help')"});
  write_all(dir, {{"-j", two_rows}, {"2", two_rows}});
  std::string master = expect_success(dir, {"a.csv", "-j", "2"});
  EXPECT_NE(master.find(",Z Scalar - -j,Z Scalar - 2,"), std::string::npos)
      << master.substr(0, master.find('\n'));
}

}  // namespace
}  // namespace quenlay::test
