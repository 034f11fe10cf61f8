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
      out.reserve(r.after_first, r.after_first);
      out.write(part, true);
      out.reserve(r.after_second, r.after_second);
      out.commit();
    }
    EXPECT_TRUE(dir.read("master.csv") == part + part);
    {
      output_file out(dir.path() + "/other.csv");
      out.reserve(1 << 20, 1 << 20);
      out.write(part);
    }
    // Nothing else is left, under any name.
    EXPECT_EQ(dir.snapshot().size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * 5000);
  }
}

// What is set aside is the estimate, cut to what the master can take and to
// the free space less 5% of it or 64 MiB, whichever is more.
TEST(OutputFile, SetsAsideNoMoreThanTheBoundOrTheFreeSpaceAllows) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  constexpr std::uint64_t gib = mib << 10;
  struct set_aside_case {
    const char* what;
    std::uint64_t estimate, bound, free_bytes, want;
  };
  for (const set_aside_case& c : {
           set_aside_case{"the estimate, with room to spare", 10 * mib, 80 * mib, 100 * gib,
                          10 * mib},
           set_aside_case{"an estimate past the bound", 100 * gib, 80 * mib, 1000 * gib, 80 * mib},
           set_aside_case{"past the free space: 5% kept free", 100 * gib, 200 * gib, 10 * gib,
                          10 * gib - 10 * gib / 20},
           set_aside_case{"past the free space: 64 MiB kept free", 10 * gib, 10 * gib, 1 * gib,
                          1 * gib - 64 * mib},
           set_aside_case{"just under the free space less the margin", 936 * mib, 2 * gib, gib,
                          936 * mib},
           set_aside_case{"no more free than the margin", 10 * mib, 10 * mib, 64 * mib, 0},
           set_aside_case{"nothing free", 10 * mib, 10 * mib, 0, 0},
           set_aside_case{"nothing estimated", 0, 10 * mib, 100 * gib, 0},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bytes_to_set_aside(c.estimate, c.bound, c.free_bytes), c.want);
  }
}

}  // namespace
}  // namespace quenlay
