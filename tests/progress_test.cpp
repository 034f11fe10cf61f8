// The progress line's text: what it says as the work moves between reading
// and writing, and that it can be read while another thread changes it.
#include "progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace quenlay {
namespace {

// The master's writer is made again after a wrong guess, while the ticker
// draws the line: each target read whole, never a torn one (and, under
// ThreadSanitizer, no race).
TEST(Progress, LineIsReadWhileTheTargetChanges) {
  progress shown(3, false);
  const std::string targets[] = {"master.csv", std::string(200, 'm') + ".csv"};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i)
      shown.writing(targets[i % 2]);
    done = true;
  });
  while (!done) {
    std::string line = shown.line();
    if (line == "reading run 1 of 3 (0 B)") continue;
    EXPECT_TRUE(line == "writing " + targets[0] || line == "writing " + targets[1]) << line;
  }
  writer.join();
  EXPECT_EQ(shown.line(), "writing " + targets[1]);
}

// Runs read again after a writing given up say so, and the writing that
// follows names its target.
TEST(Progress, ReadingAfterWritingShowsReadingAgain) {
  progress shown(2, false);
  EXPECT_EQ(shown.line(), "reading run 1 of 2 (0 B)");
  shown.writing("master.csv");
  EXPECT_EQ(shown.line(), "writing master.csv");
  shown.reading(1, 2500, true);
  EXPECT_EQ(shown.line(), "reading run 2 of 2 (2.5 kB)");
  shown.writing("out.csv");
  EXPECT_EQ(shown.line(), "writing out.csv");
}

}  // namespace
}  // namespace quenlay
