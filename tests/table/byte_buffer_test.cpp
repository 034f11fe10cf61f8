// A run's bytes in memory: pages given back behind each reading, and the
// file named for a bus error while it is read.
#include "table/byte_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <thread>

#include "support/e2e.h"
#include "table/input.h"
#include "table/pages.h"

namespace quenlay {
namespace {

// The guard names a mapped buffer's file, names none for a buffer that is
// not mapped, and puts back the name that was there, each thread its own.
TEST(ReadingFile, NamesTheFileAndPutsBackThePreviousName) {
  test::workdir dir;
  dir.write("run.csv", std::string(10000, 'x'));
  byte_buffer mapped, held;
  read_input(dir.path() + "/run.csv", mapped);
  ASSERT_TRUE(mapped.mapped());
  mapped.make_current(nullptr);
  const char* outer = "outer.csv";
  const char* inner = "inner.csv";
  {
    reading_file reading(mapped, outer);
    EXPECT_EQ(mapped_path(), outer);
    {
      reading_file nested(mapped, inner);
      EXPECT_EQ(mapped_path(), inner);
      std::thread([] { EXPECT_EQ(mapped_path(), nullptr) << "another thread's name"; }).join();
    }
    EXPECT_EQ(mapped_path(), outer);
    {
      reading_file not_mapped(held, inner);
      EXPECT_EQ(mapped_path(), nullptr);
    }
    EXPECT_EQ(mapped_path(), outer);
  }
  EXPECT_EQ(mapped_path(), nullptr);
}

// Only the whole pages inside a range go back, wherever it starts and ends
// in a page: the bytes of the pages it only meets are kept.
TEST(GiveBackPages, GivesBackTheWholePagesInsideTheRange) {
  const std::size_t page = page_size();
  void* memory =
      ::mmap(nullptr, 6 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(memory);
  struct range_case {
    std::size_t begin, end;             // bytes
    std::size_t first_gone, last_gone;  // pages given back: [first, last)
  };
  const range_case cases[] = {
      {page, 4 * page, 1, 4},          // whole pages
      {page + 1, 4 * page - 1, 2, 3},  // rounded inward at both ends
      {page - 1, 4 * page + 1, 1, 4},
      {page + 1, 2 * page - 1, 0, 0},  // inside one page: none
      {0, 0, 0, 0},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.begin << ", " << c.end << ")");
    std::fill(bytes, bytes + 6 * page, 1);
    give_back_pages(bytes + c.begin, c.end - c.begin);
    for (std::size_t p = 0; p < 6; ++p) {
      bool gone = c.first_gone <= p && p < c.last_gone;
      EXPECT_EQ(bytes[p * page], gone ? 0 : 1) << "page " << p;
      EXPECT_EQ(bytes[p * page + page - 1], gone ? 0 : 1) << "page " << p;
    }
  }
  ::munmap(memory, 6 * page);
}

}  // namespace
}  // namespace quenlay
