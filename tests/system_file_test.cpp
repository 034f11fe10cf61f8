// The machine's facts read from small system files.
#include "system_file.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlay {
namespace {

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
  EXPECT_EQ(words_of_system_file(at("missing").c_str()), std::vector<std::string>{});
  struct case_ {
    const char* file;
    const char* after;
    std::optional<std::uint64_t> number;
  };
  const case_ cases[] = {
      {"memory.max", nullptr, 8589934592u},  // the file's only word
      {"no_limit", nullptr, std::nullopt},     {"cpu.max", nullptr, 150000u},
      {"meminfo", "MemAvailable:", 23000000u}, {"meminfo", "MemFree:", 1u},
      {"meminfo", "Cached:", std::nullopt},    {"empty", nullptr, std::nullopt},
      {"missing", nullptr, std::nullopt},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.after != nullptr ? c.after : ""));
    EXPECT_EQ(number_in_system_file(at(c.file).c_str(), c.after), c.number);
  }
}

}  // namespace
}  // namespace quenlay
