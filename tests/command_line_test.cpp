// Options before the first run file, and the lists of --files-from.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"

namespace quenlay {
namespace {

using action = command_line::action;
using strings = std::vector<std::string>;

// The files that the parses below find: one whose name begins with "-".
bool in_test_directory(const std::string& name) {
  // Other names count as absent. So "-x.csv" is a run because the file is found, while "-x" fails
  // as an unknown option. A lone "-" is a run even though this returns false for it.
  return name == "-x.csv";
}

// The stub stands in for a look at the disk, so no outcome depends on the directory the tests run
// in. The arguments exclude the program's name: the first element is already an option or a run.
command_line parse(const strings& args) {
  return parse_command_line(args, in_test_directory);
}

// A row that leaves out its last member expects 0 threads, which is what a merge without -j or
// --threads reports.
TEST(ParseCommandLine, TakesOptionsOnlyBeforeTheFirstRunFile) {
  struct parse_case {
    const char* name;
    strings args;
    action what;
    strings runs;
    std::string output;
    strings lists;
    std::size_t threads = 0;
  };
  // In "the last -j counts", the options consume "2" and "m" as their values, --threads=3 replaces
  // the 2, and "a" is the first argument left over, so the runs begin at index 5.
  const parse_case cases[] = {
      {"runs alone", {"a.csv", "b.csv"}, action::merge, {"a.csv", "b.csv"}, "master.csv", {}},
      {"-h", {"-h"}, action::help, {}, "master.csv", {}},
      {"--help before bad options", {"--help", "-o"}, action::help, {}, "master.csv", {}},
      {"-V", {"-V", "a.csv"}, action::version, {}, "master.csv", {}},
      {"--version", {"--version"}, action::version, {}, "master.csv", {}},
      {"-o", {"-o", "out/m.csv", "a.csv"}, action::merge, {"a.csv"}, "out/m.csv", {}},
      {"--output", {"--output", "m.csv", "a.csv"}, action::merge, {"a.csv"}, "m.csv", {}},
      {"--output=", {"--output=m.csv", "a.csv"}, action::merge, {"a.csv"}, "m.csv", {}},
      {"-o - is standard output", {"-o", "-", "a.csv"}, action::merge, {"a.csv"}, "-", {}},
      {"the last -o counts", {"-o", "x", "-o", "y", "a"}, action::merge, {"a"}, "y", {}},
      {"an -o value that looks like an option", {"-o", "-h", "a"}, action::merge, {"a"}, "-h", {}},
      {"--files-from, twice",
       {"--files-from", "l1", "--files-from", "-", "a"},
       action::merge,
       {"a"},
       "master.csv",
       {"l1", "-"}},
      {"-- ends the options",
       {"--", "--help", "-o"},
       action::merge,
       {"--help", "-o"},
       "master.csv",
       {}},
      {"a second -- is a run", {"--", "--"}, action::merge, {"--"}, "master.csv", {}},
      {"after a run, options are runs",
       {"a.csv", "-h", "-o", "x", "--"},
       action::merge,
       {"a.csv", "-h", "-o", "x", "--"},
       "master.csv",
       {}},
      {"a file named like an option is a run",
       {"-x.csv", "-"},
       action::merge,
       {"-x.csv", "-"},
       "master.csv",
       {}},
      {"an unknown option after -- is a run",
       {"--", "--dry-run"},
       action::merge,
       {"--dry-run"},
       "master.csv",
       {}},
      {"an unknown option after a run is a run",
       {"a", "--dry-run"},
       action::merge,
       {"a", "--dry-run"},
       "master.csv",
       {}},
      {"an empty argument is a run", {"", "a"}, action::merge, {"", "a"}, "master.csv", {}},
      {"-oFILE", {"-oout/m.csv", "a"}, action::merge, {"a"}, "out/m.csv", {}},
      {"-o- is standard output", {"-o-", "a"}, action::merge, {"a"}, "-", {}},
      {"an attached value that looks like an option",
       {"-o-h", "a"},
       action::merge,
       {"a"},
       "-h",
       {}},
      {"--output= keeps a later =", {"--output=a=b", "a"}, action::merge, {"a"}, "a=b", {}},
      {"--files-from=", {"--files-from=l", "a"}, action::merge, {"a"}, "master.csv", {"l"}},
      {"nothing", {}, action::merge, {}, "master.csv", {}},
      {"-j", {"-j", "4", "a.csv"}, action::merge, {"a.csv"}, "master.csv", {}, 4},
      {"--threads", {"--threads", "16", "a"}, action::merge, {"a"}, "master.csv", {}, 16},
      {"--threads=", {"--threads=1024", "a"}, action::merge, {"a"}, "master.csv", {}, 1024},
      {"-j 1", {"-j", "1", "a"}, action::merge, {"a"}, "master.csv", {}, 1},
      {"leading zeros", {"-j", "000000008", "a"}, action::merge, {"a"}, "master.csv", {}, 8},
      {"the last -j counts",
       {"-j", "2", "-o", "m", "--threads=3", "a"},
       action::merge,
       {"a"},
       "m",
       {},
       3},
      {"-j after a run is a run",
       {"a.csv", "-j", "2"},
       action::merge,
       {"a.csv", "-j", "2"},
       "master.csv",
       {}},
      {"-j after -- is a run", {"--", "-j", "2"}, action::merge, {"-j", "2"}, "master.csv", {}},
      {"-jN", {"-j4", "a"}, action::merge, {"a"}, "master.csv", {}, 4},
      {"-jN then -oFILE", {"-j16", "-om", "a"}, action::merge, {"a"}, "m", {}, 16},
      {"--help after -j", {"-j", "2", "--help"}, action::help, {}, "master.csv", {}},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.name);
    command_line line = parse(c.args);
    EXPECT_EQ(line.what, c.what);
    // Help and version rows end here, and their remaining members only fill the row. In "--help
    // -o" the point is that the missing value after -o raises no error once help is asked for.
    if (c.what != action::merge) continue;
    EXPECT_EQ(line.runs, c.runs);
    EXPECT_EQ(line.output, c.output);
    EXPECT_EQ(line.lists, c.lists);
    EXPECT_EQ(line.threads, c.threads);
    // The runs are the unbroken tail of the arguments, and runs_from is the index where it starts.
    // For "-- -j 2" there are 2 runs among 3 arguments, so it must be 1, past the "--"; with no
    // arguments both terms are 0.
    EXPECT_EQ(line.runs_from + line.runs.size(), c.args.size());
  }
}

// The output's name alone cannot tell: "-o master.csv" gives the same string as the default, yet
// must count as given. An -o after the first run is itself a run, so the last row expects false.
TEST(ParseCommandLine, TellsAnOutputGivenFromTheDefault) {
  const std::pair<strings, bool> cases[] = {
      {{"a"}, false},
      {{"-o", "master.csv", "a"}, true},
      {{"-omaster.csv", "a"}, true},
      {{"--output=master.csv", "a"}, true},
      {{"-o", "-", "a"}, true},
      {{"a", "-o", "m"}, false},
  };
  for (const auto& [args, given] : cases) {
    SCOPED_TRACE(args.front());
    EXPECT_EQ(parse(args).output_given, given);
  }
}

// Takes the option's name apart from its value, however the two were joined: "--threads=2x" is
// --threads and "2x", while "-j=4" is -j and "=4", since a short option takes all that follows its
// letter.
std::string threads_error(const std::string& option, const std::string& value) {
  return "option '" + option + "' needs a number of threads from 1 to 1024, not '" + value +
         "' (see 'Quenlay --help')";
}

TEST(ParseCommandLine, AWrongOptionIsAUsageError) {
  // An empty message marks a command line that must parse. "-hV" shows that short options are not
  // bundled, "--outputs" that a longer name does not match a known one, and the long row of nines,
  // too large for 64 bits, that such a number is reported as typed and not wrapped into range.
  const std::pair<strings, std::string> cases[] = {
      {{"-o"}, "option '-o' needs a value (see 'Quenlay --help')"},
      {{"-o", ""}, "option '-o' needs a value (see 'Quenlay --help')"},
      {{"--output"}, "option '--output' needs a value (see 'Quenlay --help')"},
      {{"--output=", "a.csv"}, "option '--output' needs a value (see 'Quenlay --help')"},
      {{"--files-from"}, "option '--files-from' needs a value (see 'Quenlay --help')"},
      {{"a", "b"}, ""},
      {{"-j"}, "option '-j' needs a value (see 'Quenlay --help')"},
      {{"-j", "", "a"}, "option '-j' needs a value (see 'Quenlay --help')"},
      {{"--threads"}, "option '--threads' needs a value (see 'Quenlay --help')"},
      {{"--threads=", "a"}, "option '--threads' needs a value (see 'Quenlay --help')"},
      {{"-j", "x", "a"}, threads_error("-j", "x")},
      {{"-jx", "a"}, threads_error("-j", "x")},
      {{"-j0", "a"}, threads_error("-j", "0")},
      {{"-j=4", "a"}, threads_error("-j", "=4")},
      {{"--files-from="}, "option '--files-from' needs a value (see 'Quenlay --help')"},
      {{"--dry-run", "a"}, "unknown option '--dry-run' (see 'Quenlay --help')"},
      {{"-j", "2", "-x", "a"}, "unknown option '-x' (see 'Quenlay --help')"},
      {{"-hV"}, "unknown option '-hV' (see 'Quenlay --help')"},
      {{"--outputs", "m"}, "unknown option '--outputs' (see 'Quenlay --help')"},
      {{"--threads4", "a"}, "unknown option '--threads4' (see 'Quenlay --help')"},
      {{"--x\n", "a"}, "unknown option '--x\\n' (see 'Quenlay --help')"},
      {{"-j", "0", "a"}, threads_error("-j", "0")},
      {{"-j", "1025", "a"}, threads_error("-j", "1025")},
      {{"-j", "99999999999999999999", "a"}, threads_error("-j", "99999999999999999999")},
      {{"--threads", "-1", "a"}, threads_error("--threads", "-1")},
      {{"--threads", "+4", "a"}, threads_error("--threads", "+4")},
      {{"--threads=2x", "a"}, threads_error("--threads", "2x")},
      {{"--threads= 4", "a"}, threads_error("--threads", " 4")},
      {{"-j", "4.0", "a"}, threads_error("-j", "4.0")},
      {{"-j", "a.csv", "b.csv"}, threads_error("-j", "a.csv")},
      // The value is taken whatever it looks like, so -h is no request for help.
      {{"-j", "-h"}, threads_error("-j", "-h")},
  };
  for (const auto& [args, message] : cases) {
    // Some rows hold a single argument, so the size is tested before args[1] is read.
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    if (message.empty()) {
      EXPECT_NO_THROW(parse(args));
      continue;
    }
    try {
      parse(args);
      // Reached only when parse returned. The failure is not fatal, so the remaining rows are
      // still tried.
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_TRUE(e.is_usage());
    }
  }
}

TEST(AppendListedRuns, KeepsEachLineVerbatim) {
  strings runs = {"typed.csv"};
  // The names go after those already in the list. A CR before the LF is dropped, but spaces at
  // either end stay, "-" and "--help" are plain names here, and the last line needs no LF.
  append_listed_runs("a.csv\r\n run two.csv \n-\n--help\nlast.csv", "list", runs);
  EXPECT_EQ(runs, (strings{"typed.csv", "a.csv", " run two.csv ", "-", "--help", "last.csv"}));
  strings none;
  // Empty text has no lines and adds nothing, whereas a lone LF is one blank line and fails, as
  // the next test expects.
  append_listed_runs("", "list", none);
  EXPECT_TRUE(none.empty());
}

TEST(AppendListedRuns, FailsNamingTheLine) {
  struct list_case {
    std::string text;
    std::string message;
    bool usage;
  };
  // A final LF ends its line and does not start a blank one: in "a.csv\nb.csv\n\n" only the second
  // of the last two makes an empty line, the third. The text with a NUL is built with its length,
  // 8, because a plain literal would stop at the NUL and leave the valid list "a". Only the
  // invalid UTF-8 is not a usage error.
  const list_case cases[] = {
      {"a.csv\n\nb.csv\n", "runs.txt:2: blank line in the list of run files", true},
      {"a.csv\n\r\n", "runs.txt:2: blank line in the list of run files", true},
      {"\n", "runs.txt:1: blank line in the list of run files", true},
      {"a.csv\nb.csv\n\n", "runs.txt:3: blank line in the list of run files", true},
      {std::string("a\0b.csv\n", 8), "runs.txt:1: a run file's name cannot hold a NUL byte", true},
      {"ok.csv\nbad\xFF.csv\n", "runs.txt:2: the run file's name is not valid UTF-8", false},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.message);
    strings runs;
    try {
      append_listed_runs(c.text, "runs.txt", runs);
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.is_usage(), c.usage);
    }
  }
}

TEST(HelpText, GivesTheSynopsisEveryOptionAndTheManualPage) {
  std::string help = help_text();
  for (const char* part :
       {"Usage: Quenlay [OPTION]... RUN_FILE...", "-o, --output FILE", "--files-from FILE",
        "-j, --threads N", "-h, --help", "-V, --version", "man Quenlay"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  std::size_t longest = 0, start = 0;
  // Each step measures from the character after one LF to the next, so the LF itself is not
  // counted: "ab\ncde\n" gives 2, then 3. Text after the last LF would not be measured.
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
    longest = std::max(longest, end - start);
  // The longest line may have 79 bytes.
  EXPECT_LT(longest, 80u) << "a line as wide as a terminal";
}

}  // namespace
}  // namespace quenlay
