// Each run's bytes, read once and kept for every pass.
#include "run_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <string>
#include <vector>

#include "error.h"
#include "support/e2e.h"

namespace quenlay {
namespace {

using test::workdir;

// A run whose reading failed fails alike when asked for again, without
// being read again: a pipe read once cannot be read from its start.
TEST(RunBytes, ARunThatFailedToReadFailsAgainUnread) {
  workdir dir;
  std::vector<std::string> paths = {dir.path() + "/late.csv"};
  run_bytes bytes(paths);
  std::string first;
  try {
    bytes.of(0, false);
    ADD_FAILURE() << "a missing run reads";
  } catch (const error& e) {
    first = e.what();
  }
  dir.write("late.csv", test::run_header + "\n0,0,0,1,1,1,1\n");
  try {
    bytes.of(0, false);
    ADD_FAILURE() << "the run was read again";
  } catch (const error& e) {
    EXPECT_EQ(std::string(e.what()), first);
  }
}

TEST(RunBytes, TellsWhichRunsCanBeReadAgain) {
  workdir dir;
  dir.write("plain.csv", "x\n");
  dir.write("packed.csv.gz", "x\n");
  std::vector<std::string> paths = {dir.path() + "/plain.csv", dir.path() + "/packed.csv.gz", "-",
                                    dir.path() + "/missing.csv", "/dev/null"};
  run_bytes bytes(paths);
  const bool want[] = {true, false, false, false, false};
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(bytes.can_read_again(i), want[i]) << paths[i];
}

// A run given back and read again, in a later pass, must be the file it
// was at its first reading: whatever else, the passes would disagree.
TEST(RunBytes, ARunReadAgainMustBeTheFileItWasAtItsFirstReading) {
  const std::string run = test::run_header + "\n0,0,0,1,1,1,1\n";
  struct edit {
    const char* name;
    void (*apply)(const workdir&);
    bool changed;
  };
  // Every edit but the first also sets another modification time, as a
  // write a while later would.
  const edit edits[] = {
      {"left alone", [](const workdir&) {}, false},
      {"rewritten at the same size",
       [](const workdir& dir) { dir.write("r.csv", test::run_header + "\n0,0,0,2,2,2,2\n"); },
       true},
      {"longer",
       [](const workdir& dir) {
         dir.write("r.csv", test::run_header + "\n0,0,0,1,1,1,1\n1,0,0,1,1,1,1\n");
       },
       true},
      {"another file renamed over it",
       [](const workdir& dir) {
         dir.write("new.csv", test::run_header + "\n0,0,0,1,1,1,1\n");
         ASSERT_EQ(std::rename((dir.path() + "/new.csv").c_str(), (dir.path() + "/r.csv").c_str()),
                   0);
       },
       true},
  };
  for (const edit& e : edits) {
    SCOPED_TRACE(e.name);
    workdir dir;
    dir.write("r.csv", run);
    const std::string path = dir.path() + "/r.csv";
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    std::vector<std::string> paths = {path};
    run_bytes bytes(paths);
    bytes.of(0, false);
    bytes.drop(0);
    e.apply(dir);
    try {
      bytes.of(0, false);
      EXPECT_FALSE(e.changed) << "read again as if unchanged";
    } catch (const error& failure) {
      EXPECT_TRUE(e.changed) << failure.what();
      EXPECT_EQ(std::string(failure.what()), path + ": the file changed while it was read");
    }
  }
}

}  // namespace
}  // namespace quenlay
