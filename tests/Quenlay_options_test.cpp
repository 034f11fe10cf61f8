// End to end: the options, the guards run before any run is read, the
// warning for misplaced IDs, the hints of diagnostics and the progress line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"

namespace quenlay::test {
namespace {

using files = std::vector<std::pair<std::string, std::string>>;

void write_all(const workdir& dir, const files& fs) {
  for (const auto& [name, content] : fs)
    dir.write(name, content);
}

// A run whose rows carry the IDs given, with statistics that tell the rows
// apart.
std::string run_with_ids(const std::vector<std::string>& ids) {
  std::string text = run_header + "\n";
  // IDs go in as typed, so a test can pass a quoted or missing one. The other cells come from the
  // row's place counted from 1: the first row with ID "0" becomes "0,0,1,1,1,0.1,1.1", so a row
  // put in the wrong place shows in the master.
  for (std::size_t r = 0; r < ids.size(); ++r) {
    std::string v = std::to_string(r + 1);
    text += ids[r] + ",0,1," + v + "," + v + ",0." + v + ",1." + v + "\n";
  }
  return text;
}

const std::string two_rows = run_with_ids({"0", "1"});

run_options input_from(const std::string& file) {
  run_options options;
  options.stdin_file = file;
  return options;
}
run_options output_to(const std::string& file) {
  run_options options;
  options.stdout_file = file;
  return options;
}

TEST(QuenlayOptions, HelpAndVersionPrintOnStandardOutputAndTouchNothing) {
  // Help and version win over the rest of the line: a.csv does not exist here, x.csv must not be
  // created, and "-V" succeeds although the "-o" after it has no value, which alone is a usage
  // error.
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--help"},    {"--help", "a.csv"}, {"-o", "x.csv", "-h"},
      {"-V"}, {"--version"}, {"-V", "-o"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.back());
    workdir dir;
    outcome r = dir.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Asked of the whole list, since the deciding option may stand before or after other
    // arguments. No case asks for both help and version.
    bool version = std::find(args.begin(), args.end(), "-V") != args.end() ||
                   std::find(args.begin(), args.end(), "--version") != args.end();
    if (version) {
      EXPECT_EQ(r.out, "Quenlay " QUENLAY_VERSION "\n");
    } else {
      EXPECT_TRUE(r.out.starts_with("Usage: Quenlay [OPTION]... RUN_FILE...\n")) << r.out;
    }
    // The directory starts empty, so any file left behind would show in the snapshot.
    EXPECT_TRUE(dir.snapshot().empty());
  }
  // A full standard output is a failure, as any write that fails.
  workdir dir;
  // /dev/full opens normally and refuses the data with "no space left", so the failure is seen
  // only if the result of writing is checked. The status is 1, not the 2 of a usage error.
  outcome r = dir.run({"--help"}, output_to("/dev/full"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
}

TEST(QuenlayOptions, WrongUsesAreUsageErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-o"}, "Quenlay: option '-o' needs a value (see 'Quenlay --help')\n"},
      {{"--output=", "a.csv"}, "Quenlay: option '--output' needs a value (see 'Quenlay --help')\n"},
      {{"--files-from"}, "Quenlay: option '--files-from' needs a value (see 'Quenlay --help')\n"},
      {{}, "Quenlay: no run files given (usage: Quenlay RUN_FILE...)\n"},
      {{"-o", "m.csv", "--"}, "Quenlay: no run files given (usage: Quenlay RUN_FILE...)\n"},
      {{"--files-from", "empty.txt"}, "Quenlay: no run files given (usage: Quenlay RUN_FILE...)\n"},
      {{"--files-from", "gap.txt"}, "Quenlay: gap.txt:2: blank line in the list of run files\n"},
      {{"--files-from", "-", "-"},
       "Quenlay: standard input cannot be both a list of run files and a run\n"},
  };
  for (const auto& [args, diagnostic] : cases) {
    SCOPED_TRACE(diagnostic);
    workdir dir;
    write_all(dir, {{"a.csv", two_rows}, {"empty.txt", ""}, {"gap.txt", "a.csv\n\na.csv\n"}});
    // Status 2 sets wrong usage apart from runs that fail with 1. The helper is given no
    // fragments, because the second run compares the whole diagnostic, which also rules out extra
    // output around it.
    expect_failure(dir, args, {}, 2);
    EXPECT_EQ(dir.run(args).err, diagnostic);
  }
}

TEST(QuenlayOptions, RunFilesNamedLikeOptionsStayReachable) {
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    std::string file;  // the run's name in the master
  };
  // The cases cover the ways a word stops being an option: it follows "--", it does not begin with
  // a dash, it matches no known option, or a run file came before it. The master names the run
  // exactly as typed, so "./-o" keeps its "./".
  const case_ cases[] = {
      {"after --", {"--", "--help"}, "--help"},
      {"as ./NAME", {"./-o"}, "./-o"},
      {"a dash that is no option", {"-x.csv"}, "-x.csv"},
      {"an option's form after the first run", {"-x.csv", "--help"}, "--help"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    // All three files exist in each case, so a word wrongly taken for an option cannot be mistaken
    // for a missing file.
    write_all(dir, {{"--help", two_rows}, {"-o", two_rows}, {"-x.csv", two_rows}});
    std::string master = expect_success(dir, c.args);
    EXPECT_NE(master.find("Z Scalar - " + c.file + ","), std::string::npos) << master;
  }
  workdir dir;
  dir.write("a.csv", two_rows);
  // Here no file is called "-o". After a.csv the word is a run like any other, so opening it
  // fails, and the message adds the rule about order for whoever meant the option.
  expect_failure(dir, {"a.csv", "-o", "m.csv"},
                 {"cannot open '-o': No such file or directory (options go before the first run "
                  "file; see 'Quenlay --help')"});
}

TEST(QuenlayOptions, OutputGoesWhereItIsAsked) {
  workdir dir;
  write_all(dir, {{"a.csv", two_rows}, {"b.csv", run_with_ids({"0", "1", "2"})}});
  const std::vector<std::string> longer = {
      "b.csv: has 3 rows, 1 more than the master's 2: its row 2 is left out"};
  // The reference is made at the default target and then removed, so that a master.csv found later
  // could only come from a run told to write elsewhere.
  const std::string master = expect_warned(dir, {"a.csv", "b.csv"}, longer);
  ::unlink((dir.path() + "/master.csv").c_str());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "out/m.csv", "a.csv", "b.csv"},
        std::vector<std::string>{"--output", "out/m.csv", "a.csv", "b.csv"},
        std::vector<std::string>{"--output=out/m.csv", "a.csv", "b.csv"}}) {
    SCOPED_TRACE(args[0]);
    // The old content shows that an existing target is replaced whole. The write also makes the
    // directory "out", which the last check of this test uses as a target that cannot be a file.
    dir.write("out/m.csv", "old\n");
    outcome r = dir.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, warning_lines(longer));
    EXPECT_EQ(dir.read("out/m.csv"), master);
    EXPECT_FALSE(dir.exists("master.csv"));
  }
  // The master now fills standard output, so the streams are compared apart: a warning that
  // strayed into it would corrupt the CSV.
  outcome r = dir.run({"-o", "-", "a.csv", "b.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, warning_lines(longer));
  EXPECT_EQ(r.out, master);
  EXPECT_FALSE(dir.exists("master.csv"));
  // A target that cannot be written fails before any run is read, here
  // before the malformed one.
  dir.write("bad.csv", "\"open quote\n");
  expect_failure(dir, {"-o", "no/such/m.csv", "bad.csv"},
                 {"cannot create 'no/such/m.csv': No such file or directory"});
  expect_failure(dir, {"-o", "out", "bad.csv"}, {"cannot write 'out': Is a directory"});
}

TEST(QuenlayOptions, StandardInputIsARunCalledDash) {
  workdir dir;
  write_all(dir, {{"a.csv", two_rows}, {"b.csv", run_with_ids({"0", "1", "2"})}});
  // b.csv has a row more than a.csv.
  const std::string longer = ": has 3 rows, 1 more than the master's 2: its row 2 is left out";
  // Rows are counted from 0, so the third row of b.csv is row 2. The first run sets the number of
  // rows, so the order of the two decides which warning appears: b.csv first makes a.csv short by
  // one, a.csv first leaves a row of b.csv out.
  const std::string shorter =
      "a.csv: has 2 rows, 1 fewer than the master's 3: master row 2 gets no cells from it, and so "
      "no count";
  const std::string by_name = expect_warned(dir, {"a.csv", "b.csv"}, {"b.csv" + longer});
  const std::string stdin_file = dir.path() + "/b.csv";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"a.csv", "-"}, std::vector<std::string>{"-", "a.csv"}}) {
    SCOPED_TRACE(args[0]);
    bool first = args[0] == "-";
    std::string want = first ? expect_warned(dir, {"b.csv", "a.csv"}, {shorter}) : by_name;
    // The expected master comes from the same order of runs with b.csv given by name. Only the
    // column names differ: "Z Scalar - b.csv" becomes "Z Scalar - -".
    EXPECT_EQ(expect_warned(dir, args, {first ? shorter : "-" + longer}, input_from(stdin_file)),
              replace_all(want, " - b.csv", " - -"));
  }
  // Standard input can serve one run only, even when it is a regular file. This fails with status
  // 1, while its use as both list and run is a usage error.
  expect_failure(dir, {"-", "a.csv", "-"}, {"standard input ('-') is given twice"}, 1,
                 input_from(stdin_file));
}

TEST(QuenlayOptions, FilesFromListsTwentyThousandRuns) {
  workdir dir;
  // Far more than the 1024 files that a process may commonly hold open, so the runs cannot all
  // stay open at once under such a limit.
  const std::size_t runs = 20000;
  std::string list;
  for (std::size_t i = 0; i < runs; ++i) {
    std::string name = "runs/r" + std::to_string(i) + ".csv";
    // The columns stand in another order than in first.csv, with ID last, so they must be found by
    // name and not by position.
    dir.write(name,
              "Sig (Beta * BL),Sig Scalar,Z (Beta * BL),Z Scalar,Mean (Beta * BL) NZ,Mean "
              "Non 1 Scalar,ID\n1,0,1,1,1,1,0\n1,1,2,2,2,2,1\n");
    // Line ends alternate between CRLF and LF. A carriage return kept as part of the name would
    // make every other run impossible to open.
    list += name + (i % 2 == 0 ? "\r\n" : "\n");
  }
  dir.write("list.txt", list);
  dir.write("first.csv", two_rows);
  // Typed runs come first, then the listed ones, from a file or from
  // standard input.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--files-from", "list.txt", "first.csv"},
        std::vector<std::string>{"--files-from", "-", "first.csv"}}) {
    SCOPED_TRACE(args[1]);
    // Standard input is the list in both cases, but only the second asks for it; the first must
    // read list.txt by name and leave the input alone.
    outcome r = dir.run(args, input_from(dir.path() + "/list.txt"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::string master = dir.read("master.csv");
    std::string header = master.substr(0, master.find('\n'));
    // Each run adds four columns to 14 that do not depend on the number of runs. With 20001 runs
    // that makes 80018 columns, parted by 80017 commas.
    EXPECT_EQ(std::count(header.begin(), header.end(), ','),
              static_cast<std::ptrdiff_t>(4 * (runs + 1) + 13));
    EXPECT_NE(header.find(",Z Scalar - runs/r19999.csv,"), std::string::npos);
    // The two counts after the ID are sums over the runs. In row 0 first.csv has 0 and 1 and each
    // listed run 1 and 0, giving 20000 and 1. In row 1 they have 0 and 1 against 1 and 1, giving
    // 20000 and 20001.
    EXPECT_TRUE(master.find("\n0,20000,1,") != std::string::npos) << master.substr(0, 200);
    EXPECT_TRUE(master.find("\n1,20000,20001,") != std::string::npos);
  }
}

TEST(QuenlayOptions, EveryRunIsCheckedBeforeAnyIsRead) {
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    std::string fragment;
  };
  // bad.csv would fail when read: each failure here comes before it.
  const case_ cases[] = {
      {"a missing last run",
       {"bad.csv", "a.csv", "missing.csv"},
       "cannot open 'missing.csv': No such file or directory"},
      {"a directory", {"bad.csv", "dir"}, "cannot read 'dir': Is a directory"},
      {"the same file under two spellings",
       {"bad.csv", "a.csv", "./a.csv"},
       "'a.csv' and './a.csv' are the same file, which would be counted twice"},
      {"a hard link", {"bad.csv", "a.csv", "hard.csv"}, "'a.csv' and 'hard.csv' are the same file"},
      {"a symbolic link",
       {"bad.csv", "soft.csv", "a.csv"},
       "'soft.csv' and 'a.csv' are the same file"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    write_all(dir, {{"a.csv", two_rows}, {"bad.csv", "\"open quote\n"}, {"dir/x", ""}});
    // Both links lead to the file a.csv itself, so comparing names, even tidied ones, would miss
    // them. The message names the two runs as typed and in the order given.
    shell(dir, "ln a.csv hard.csv && ln -s a.csv soft.csv");
    expect_failure(dir, c.args, {c.fragment});
  }
}

TEST(QuenlayOptions, WarnsOfALaterRunWhoseIdsAreNotItsRowNumbers) {
  struct case_ {
    const char* name;
    std::vector<std::string> ids;
    std::string warning;  // empty: none
  };
  // IDs are compared as numbers with rows counted from 0. Only the first row that differs is
  // named: with IDs 0, 2, 1 both later rows are wrong, and the warning tells of row 1 alone.
  const case_ cases[] = {
      {"IDs from 0", {"0", "1", "2"}, ""},
      {"the same numbers in other forms", {"0.0", "+1", "\"2\""}, ""},
      {"IDs from 1", {"1", "2", "3"}, "runs/b.csv: row 0 has ID 1"},
      {"rows sorted otherwise", {"0", "2", "1"}, "runs/b.csv: row 1 has ID 2"},
      {"a missing ID", {"0", "NA", "2"}, "runs/b.csv: row 1 has no ID"},
      {"a text ID", {"0", "n1", "2"}, "runs/b.csv: row 1 has ID n1"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    const std::string b = run_with_ids(c.ids);
    write_all(dir, {{"a.csv", run_with_ids({"0", "1", "2"})}, {"runs/b.csv", b}});
    outcome r = dir.run({"a.csv", "runs/b.csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, "Quenlay: warning: " + c.warning +
                           "; its rows are placed by row number, not by ID\n");
    }
    // The cells are placed by row number all the same: the master is the
    // one that the run gives with its IDs left out.
    std::string master = dir.read("master.csv");
    // Cutting two characters takes "ID" off the header, so "ID,Sig" becomes "Unused,Sig". A later
    // run may lack that column, and without it there is nothing to warn of.
    dir.write("runs/b.csv", "Unused" + b.substr(2));
    EXPECT_EQ(expect_success(dir, {"a.csv", "runs/b.csv"}), master);
  }
  // Labelled rows are matched by label, so their IDs are not row numbers.
  workdir dir;
  // The data row has eight cells under seven names, so its first cell, 1, is a row label and its
  // ID is 7. Taken as a row number, that ID would bring a warning for row 0.
  write_all(dir, {{"a.csv", two_rows}, {"b.csv", "ID," + stat_columns + "\n1,7,0,0,1,1,1,1\n"}});
  expect_success(dir, {"a.csv", "b.csv"});
}

TEST(QuenlayOptions, DiagnosticsSayWhatToDo) {
  const std::string typo = replace_all(run_header, "Z Scalar", "Z scalar");
  struct case_ {
    const char* name;
    files in;
    std::vector<std::string> args;
    std::vector<std::string> fragments;
  };
  const case_ cases[] = {
      {"a column's name misspelt",
       {{"a.csv", two_rows}, {"b.csv", typo + "\n0,1,1,1,1,1,1\n"}},
       {"a.csv", "b.csv"},
       {"b.csv: no column \"Z Scalar\"; it has \"ID\", \"Sig (Beta * BL)\"",
        "(did you mean \"Z scalar\"?)"}},
      {"a first run's ID in other case",
       {{"a.csv", "Id," + stat_columns + "\n0,1,1,1,1,1,1\n"}},
       {"a.csv"},
       {"a.csv: no column \"ID\"; it has \"Id\", ", "(did you mean \"Id\"?)"}},
      {"a tab-separated run",
       {{"a.csv", replace_all(run_header, ",", "\t") + "\n0\t1\t1\t1\t1\t1\t1\n"}},
       {"a.csv"},
       {"a.csv: no column \"Sig (Beta * BL)\"; the file looks tab-separated, but run files are "
        "comma-separated"}},
      {"a semicolon-separated run",
       {{"a.csv", replace_all(run_header, ",", ";") + "\n0;1;1;1;1;1;1\n"}},
       {"a.csv"},
       {"the file looks semicolon-separated"}},
      {"an earlier master as the first run, with its runs",
       {{"a.csv", two_rows}},
       {"master.csv", "a.csv"},
       {"cannot add column \"Z Scalar - a.csv\": the master already has a column of that name; "
        "the first run 'master.csv' looks like a master.csv written earlier"}},
      {"an earlier master as the first run, with other runs",
       {{"a.csv", two_rows}, {"b.csv", two_rows}},
       {"master.csv", "b.csv"},
       {"cannot add column \" \": the master already has a column of that name; the first run "
        "'master.csv' looks like a master.csv written earlier"}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    write_all(dir, c.in);
    // The earlier master is built from a.csv alone. Given a.csv again, it clashes on that run's
    // own column; given b.csv, whose name is new to it, it clashes on the column " " that a master
    // has whatever its runs.
    if (c.args[0] == "master.csv") expect_success(dir, {"a.csv"});
    expect_failure(dir, c.args, c.fragments);
  }
}

// The progress line needs a terminal: `script` gives the run one, and its
// standard output is what the terminal showed. The first run comes through
// a pipe that stays empty for a second, long enough for the line to show;
// it ends saying what was written.
TEST(QuenlayOptions, ShowsProgressOnlyAtATerminal) {
  if (std::system("command -v script > /dev/null") != 0) GTEST_SKIP() << "no script command";
  workdir dir;
  write_all(dir, {{"a.csv", two_rows}, {"b.csv", two_rows}});
  // Read in one pass, on one thread or as many as the runs, the run waited
  // for is the one being read; counted first on more threads, the line
  // names the first run not yet read and counts those that are.
  const std::pair<std::string, std::string> lines[] = {
      {"-j 1", "reading run 1 of 2 (0 B)"},
      {"-j 2", "reading run 1 of 2 (0 B)"},
      {"-j 3", "reading run 1 of 2 (" + std::to_string(two_rows.size()) + " B)"},
  };
  for (const auto& [threads, line] : lines) {
    // "<(...)" is bash's process substitution, which passes the pipe as a path, so the script must
    // be run by bash and not by a plain sh.
    dir.write("run.sh", "'" + quenlay_binary() + "' " + threads + " <(sleep 1; cat a.csv) b.csv\n");
    shell(dir, "script -qec 'bash run.sh' /dev/null > screen.txt");
    std::string screen = dir.read("screen.txt");
    // The carriage return goes back to the start of the line and "\x1b[K" clears what is left of
    // the older text. The capture keeps each state the line went through, so this one may stand
    // anywhere in it.
    EXPECT_NE(screen.find("\rQuenlay: " + line + "\x1b[K"), std::string::npos) << screen;
    // 22 columns are the 14 fixed ones and four for each of the two runs. The size is read back
    // from the file because the pipe's path is part of the column names. A terminal turns "\n"
    // into "\r\n", hence the optional "\r".
    const std::regex wrote("\rQuenlay: wrote master\\.csv: 2 rows, 22 columns from 2 runs \\(" +
                           std::to_string(dir.read("master.csv").size()) +
                           " B\\) in [0-9]+\\.[0-9][0-9] s\x1b\\[K\r?\n$");
    EXPECT_TRUE(std::regex_search(screen, wrote)) << "the line ends otherwise: " << screen;
  }
  // A check writes nothing, so tells of nothing written.
  dir.write("check.sh", "'" + quenlay_binary() + "' --check a.csv b.csv\n");
  shell(dir, "script -qec 'bash check.sh' /dev/null > screen.txt");
  // The whole screen is compared, so a progress line or a "wrote" line would fail this too.
  EXPECT_EQ(dir.read("screen.txt"), "master.csv: 2 rows, 22 columns from 2 runs\r\n");
  std::string master = dir.read("master.csv");
  // Without a terminal nothing shows, however long the run takes.
  shell(dir, "bash run.sh 2> err.txt");
  EXPECT_EQ(dir.read("err.txt"), "");
  // run.sh is still the one from the last turn of the loop, and so is master.csv, which the check
  // left alone; the same command without a terminal must give the same bytes.
  EXPECT_EQ(dir.read("master.csv"), master);
}

}  // namespace
}  // namespace quenlay::test
