// Each run's bytes, read once and kept for every pass.
#include "run_bytes.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quenlay
