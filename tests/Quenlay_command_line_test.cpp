// End to end: options with attached values, unknown options, the refusals
// made before any run is read and the hint for a directory given as a run.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"

namespace quenlay::test {
namespace {

// The IDs 0 and 1 equal the row numbers. The merges below that expect an empty standard error
// start with this run, and an ID that is no row number would bring a warning.
const std::string two_rows = run_header + "\n0,0,1,1,1,0.1,1.1\n1,1,0,2,2,0.2,1.2\n";
// Another run as long as the first, so that no warning comes with the master.
const std::string other_rows = run_header + "\n0,1,1,3,3,0.3,1.3\n1,0,0,4,4,0.4,1.4\n";

// The caller passes a full path built on dir.path(), not a name relative to the test directory;
// the other options keep their defaults.
run_options input_from(const std::string& file) {
  run_options options;
  options.stdin_file = file;
  return options;
}

TEST(QuenlayCommandLine, TakesAttachedValues) {
  workdir dir;
  dir.write("a.csv", two_rows);
  dir.write("b.csv", other_rows);
  dir.write("list.txt", "b.csv\n");
  // Run without -o, this merge leaves the reference both as the return value and in master.csv.
  // The loop compares later outputs with the first and checks that the second is untouched.
  const std::string master = expect_success(dir, {"a.csv", "b.csv"});
  struct case_ {
    std::vector<std::string> args;
    std::string output;  // where the master goes
  };
  // Every case merges a.csv and then b.csv, with list.txt supplying b.csv in the last one, so one
  // reference serves them all. The thread counts 1, 2, 3 and 16 must not change a byte.
  const case_ cases[] = {
      {{"-oout.csv", "a.csv", "b.csv"}, "out.csv"},
      {{"-oout/m.csv", "-j2", "a.csv", "b.csv"}, "out/m.csv"},
      {{"--output=out.csv", "--threads=3", "a.csv", "b.csv"}, "out.csv"},
      {{"-j1", "-o", "out.csv", "a.csv", "b.csv"}, "out.csv"},
      {{"-j16", "--files-from=list.txt", "-oout.csv", "a.csv"}, "out.csv"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Four cases write out.csv, so the old text keeps a case that writes nothing from passing on
    // the master left by an earlier one. For out/m.csv this write also provides the directory.
    dir.write(c.output, "old\n");
    outcome r = dir.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(dir.read(c.output), master);
    EXPECT_EQ(dir.read("master.csv"), master) << "the default master stays as it was";
  }
  // A dash attached to -o means standard output, as a separate one does, so the master arrives in
  // r.out with nothing else mixed in.
  outcome r = dir.run({"-o-", "a.csv", "b.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, master);
}

TEST(QuenlayCommandLine, AnUnknownOptionIsAUsageErrorUnlessAFileHasItsName) {
  // The unknown option stands first or after an option with its value, and -x is met with no run
  // at all. -hV is quoted whole in the error, so short options are not bundled, and --threads4
  // shows that a long option's value needs = or an argument of its own.
  const std::vector<std::string> cases[] = {
      {"--dry-run", "a.csv"}, {"-j", "2", "--dry-run", "a.csv"}, {"-o", "m.csv", "-x"},
      {"-hV", "a.csv"},       {"--threads4", "a.csv"},
  };
  for (const std::vector<std::string>& args : cases) {
    // Two-argument cases begin with the unknown option; longer ones have it at index 2, after an
    // option and its value, as in -j 2 --dry-run.
    const std::string& option = args[args.size() == 2 ? 0 : 2];
    SCOPED_TRACE(option);
    workdir dir;
    dir.write("a.csv", two_rows);
    // The fragment list is empty because the next check compares the whole message. This call
    // covers the status: 2 for a usage error, as against 1 for the refusals in the next test.
    expect_failure(dir, args, {}, 2);
    EXPECT_EQ(dir.run(args).err,
              "Quenlay: unknown option '" + option + "' (see 'Quenlay --help')\n");
  }
  // A file of that name is a run, before the first run or after "--".
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dry-run", "a.csv"},
        std::vector<std::string>{"-j", "2", "--dry-run"},
        std::vector<std::string>{"--", "--dry-run", "a.csv"}}) {
    SCOPED_TRACE(args[0]);
    workdir dir;
    dir.write("a.csv", two_rows);
    dir.write("--dry-run", other_rows);
    std::string master = expect_success(dir, args);
    // Column names hold a run's argument as typed, so finding it proves that --dry-run was merged
    // as a file. On failure just the header line is printed.
    EXPECT_NE(master.find(",Z Scalar - --dry-run,"), std::string::npos)
        << master.substr(0, master.find('\n'));
  }
}

TEST(QuenlayCommandLine, RefusesBeforeAnyRunIsRead) {
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    std::string line;             // the diagnostic after "Quenlay: "
    std::string stdin_file = {};  // a run file that standard input reads
  };
  // bad.csv would fail when read: each refusal here comes before it.
  const std::string both = "' is both a run and the output";
  // The diagnostic quotes the output as typed, even where the run is spelled differently:
  // ./runs//r2.csv against runs/r2.csv. The link cases need sameness to be decided by the file,
  // not the text. The master.csv case is refused although the setup writes no such file, so equal
  // names must be enough when there is nothing on disk to compare.
  const case_ cases[] = {
      {"-o naming a run", {"-o", "runs/r2.csv", "bad.csv", "runs/r2.csv"}, "'runs/r2.csv" + both},
      {"-oFILE naming a run", {"-oruns/r2.csv", "bad.csv", "runs/r2.csv"}, "'runs/r2.csv" + both},
      {"--output= naming a run",
       {"--output=runs/r2.csv", "bad.csv", "runs/r2.csv"},
       "'runs/r2.csv" + both},
      {"another spelling",
       {"-o", "./runs//r2.csv", "bad.csv", "runs/r2.csv"},
       "'./runs//r2.csv" + both},
      {"a hard link", {"-o", "hard.csv", "bad.csv", "runs/r2.csv"}, "'hard.csv" + both},
      {"a symbolic link as the output",
       {"-o", "soft.csv", "bad.csv", "runs/r2.csv"},
       "'soft.csv" + both},
      {"a symbolic link as the run",
       {"-o", "runs/r2.csv", "bad.csv", "soft.csv"},
       "'runs/r2.csv" + both},
      {"a linked directory",
       {"-o", "linked/r2.csv", "bad.csv", "runs/r2.csv"},
       "'linked/r2.csv" + both},
      {"a listed run",
       {"--files-from", "list.txt", "-o", "runs/r2.csv", "bad.csv"},
       "'runs/r2.csv" + both},
      {"standard input",
       {"-o", "runs/r2.csv", "bad.csv", "-"},
       "'runs/r2.csv" + both,
       "runs/r2.csv"},
      {"an explicit master.csv",
       {"-o", "master.csv", "bad.csv", "master.csv"},
       "'master.csv" + both},
      {"the same spelling twice",
       {"runs/r1.csv", "bad.csv", "runs/r1.csv"},
       "'runs/r1.csv' is given twice (a run is counted once)"},
      {"typed and listed",
       {"--files-from", "list.txt", "runs/r2.csv"},
       "'runs/r2.csv' is given twice (a run is counted once)"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    dir.write("runs/r1.csv", two_rows);
    dir.write("runs/r2.csv", other_rows);
    dir.write("bad.csv", "\"open quote\n");
    dir.write("list.txt", "runs/r2.csv\n");
    // hard.csv is the same file as runs/r2.csv under a path that does not resolve to it, so
    // comparing resolved paths would miss it; soft.csv and linked/r2.csv reach it through symbolic
    // links.
    shell(dir, "ln runs/r2.csv hard.csv && ln -s runs/r2.csv soft.csv && ln -s runs linked");
    run_options options;
    if (!c.stdin_file.empty()) options = input_from(dir.path() + "/" + c.stdin_file);
    expect_failure(dir, c.args, {}, 1, options);
    EXPECT_EQ(dir.run(c.args, options).err, "Quenlay: " + c.line + "\n");
  }
}

TEST(QuenlayCommandLine, AnOutputThatIsNoRunIsNotRefused) {
  workdir dir;
  dir.write("a.csv", two_rows);
  // A bare - among the runs is standard input, so this file is given as ./- instead.
  dir.write("-", other_rows);
  const std::string master = expect_success(dir, {"a.csv", "./-"});
  // "-o -" is standard output, not the file named "-".
  outcome r = dir.run({"-o", "-", "a.csv", "./-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, master);
  // The default output may be a run: it is read before it is replaced.
  r = dir.run({"a.csv", "master.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  // master.csv is the second run here because a first run that looks like an earlier master is
  // refused. The new master has columns named after master.csv, so it must differ from the one it
  // replaced.
  EXPECT_NE(dir.read("master.csv"), master);
}

TEST(QuenlayCommandLine, ADirectoryAsARunGetsAHint) {
  const std::pair<std::string, std::string> cases[] = {
      {"runs", "runs/*.csv"}, {"runs/", "runs/*.csv"}, {"./runs//", "./runs/*.csv"},
      {".", "./*.csv"},       {"/", "/*.csv"},
  };
  for (const auto& [run, pattern] : cases) {
    SCOPED_TRACE(run);
    workdir dir;
    dir.write("a.csv", two_rows);
    dir.write("runs/r1.csv", two_rows);
    const std::vector<std::string> args = {"a.csv", run};
    expect_failure(dir, args, {});
    // The path is quoted as typed, extra slashes included; just the pattern is tidied.
    EXPECT_EQ(dir.run(args).err, "Quenlay: cannot read '" + run +
                                     "': Is a directory (give the run files in it, e.g. '" +
                                     pattern + "')\n");
  }
}

}  // namespace
}  // namespace quenlay::test
