// The machine's facts read from small system files.
#include "system_file.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlay {
namespace {

// Words come back without the spaces between them or the newline at the end: "150000 100000\n"
// gives two words.
TEST(SystemFile, WordsAndNumbers) {
  test::workdir dir;
  dir.write("memory.max", "8589934592\n");
  dir.write("no_limit", "max\n");
  dir.write("cpu.max", "150000 100000\n");
  dir.write("meminfo",
            "MemTotal:       24000000 kB\nMemFree:\t1 kB\nMemAvailable:   23000000 kB\n");
  dir.write("empty", "");
  auto at = [&](const char* name) { return dir.path() + "/" + name; };
  EXPECT_EQ(words_of_system_file(at("cpu.max").c_str()),
            (std::vector<std::string>{"150000", "100000"}));
  // A file that is not there and one with nothing in it give the same empty list, so a caller
  // cannot tell them apart by it.
  EXPECT_EQ(words_of_system_file(at("missing").c_str()), std::vector<std::string>{});
  EXPECT_EQ(words_of_system_file(at("empty").c_str()), std::vector<std::string>{});
  struct case_ {
    std::string_view word;
    std::optional<std::uint64_t> number;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value. One more must give no number rather
  // than wrap to 0, and "-1" must not wrap to that largest value.
  const case_ cases[] = {
      {"8589934592", 8589934592u},
      {"max", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    EXPECT_EQ(whole_number(c.word), c.number);
  }
}

}  // namespace
}  // namespace quenlay
