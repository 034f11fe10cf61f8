// A run's bytes in memory: pages given back behind each reading, and the
// file named for a bus error while it is read.
#include "table/byte_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/e2e.h"
#include "table/input.h"
#include "table/pages.h"

namespace quenlay {
namespace {

// The bytes of the mapping at `address` that this process has resident,
// from /proc/self/smaps: the page cache may hold the file whole, but only
// the pages mapped here are the process's memory.
std::size_t resident_bytes(const void* address) {
  auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool in_mapping = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0, end = 0;
    std::size_t kb = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      in_mapping = begin <= at && at < end;
    } else if (in_mapping && std::sscanf(line.c_str(), "Rss: %zu kB", &kb) == 1) {
      return kb << 10;
    }
  }
  ADD_FAILURE() << "no mapping at " << address << " in /proc/self/smaps";
  return 0;
}

// Reads every page of the buffer from `first` on as a reader does, giving
// back the pages behind it every `step` bytes, up to `last`, and then
// everything before `last` (its end included, at the end).
void read_pass(byte_buffer& buffer, std::size_t first, std::size_t last, std::size_t step) {
  std::string_view data = buffer.view();
  volatile char seen = 0;
  for (std::size_t at = first; at < last; at += page_size()) {
    seen = data[at];
    if ((at + page_size()) % step == 0) buffer.release_before(at + page_size());
  }
  (void)seen;
  buffer.release_before(last);
}

// A second reading of a mapping gives its pages back as the first did,
// whether it follows give_back_all or starts over by itself, and whether
// the first read to the end or stopped halfway: pages counted as given
// back by the first would otherwise stay resident through the second.
TEST(ByteBuffer, EveryReadingGivesBackThePagesBehindIt) {
  constexpr std::size_t size = std::size_t{8} << 20, step = std::size_t{1} << 20;
  struct reading_case {
    const char* name;
    std::size_t first_to;  // where the first reading stops
    bool give_back_all;    // between the readings
  };
  const reading_case cases[] = {
      {"to the end, then give_back_all", size, true},
      {"to the end, then from the start", size, false},
      {"halfway, then from the start", size / 2, false},
  };
  test::workdir dir;
  // Not a multiple of the page: the last page is part file, part padding.
  dir.write("run.csv", std::string(size - 100, 'x'));
  for (const reading_case& c : cases) {
    SCOPED_TRACE(c.name);
    byte_buffer buffer;
    read_input(dir.path() + "/run.csv", buffer, false);
    ASSERT_TRUE(buffer.mapped());
    const char* mapping = buffer.view().data();
    read_pass(buffer, 0, c.first_to, step);
    EXPECT_LT(resident_bytes(mapping), step) << "after the first reading";
    if (c.give_back_all) buffer.give_back_all();
    // Part of the second reading, then all of it.
    read_pass(buffer, 0, size / 4, step);
    EXPECT_LT(resident_bytes(mapping), step) << "a quarter into the second reading";
    read_pass(buffer, size / 4, buffer.view().size(), step);
    EXPECT_LT(resident_bytes(mapping), step) << "after the second reading";
  }
}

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
