// The master's file: room set aside ahead of the writing.
#include "table/output_file.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace quenlay {
namespace {

// Whatever room was set aside, over or under what is written, the file
// holds exactly what was written; unfinished, it leaves nothing.
TEST(OutputFile, RoomSetAsideLeavesExactlyWhatWasWritten) {
  const std::string part(5000, 'x');
  struct reservation {
    std::uint64_t after_first, after_second;
  };
  for (reservation r :
       {reservation{0, 0}, reservation{1 << 20, 0}, reservation{100, 3}, reservation{0, 1 << 16}}) {
    SCOPED_TRACE(std::to_string(r.after_first) + ", " + std::to_string(r.after_second));
    test::workdir dir;
    const std::string path = dir.path() + "/master.csv";
    {
      output_file out(path);
      out.write(part);
      out.reserve(r.after_first);
      out.write(part, true);
      out.reserve(r.after_second);
      out.commit();
    }
    EXPECT_TRUE(dir.read("master.csv") == part + part);
    {
      output_file out(dir.path() + "/other.csv");
      out.reserve(1 << 20);
      out.write(part);
    }
    // Nothing else is left, under any name.
    EXPECT_EQ(dir.snapshot().size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * 5000);
  }
}

}  // namespace
}  // namespace quenlay
