// Diagnostics: how a failure's message is formed and kept to one line.
#include "error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace quenlay {
namespace {

TEST(Printable, EscapesControlsAndInvalidBytesOnly) {
  // Newline, CR and tab get their letter escapes; other controls and each byte of an invalid
  // sequence become \x and two capital hex digits. A backslash is left alone, so the result cannot
  // always be turned back into the input. C2 85 is valid UTF-8 but encodes a control, so both its
  // bytes are escaped, unlike the no-break space C2 A0.
  const std::pair<std::string, std::string> cases[] = {
      {"plain.csv", "plain.csv"},
      {"", ""},
      {"no\nsuch.csv", "no\\nsuch.csv"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {"del\x7f", "del\\x7F"},
      {"back\\slash", "back\\slash"},
      {"b\u00e9.csv \u4e2d \U0001F600", "b\u00e9.csv \u4e2d \U0001F600"},
      {"\xff.csv", "\\xFF.csv"},
      {"cut \xe4\xb8", "cut \\xE4\\xB8"},
      {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
      {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
      {"c1 \xc2\x85 next", "c1 \\xC2\\x85 next"},
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(printable(text), shown);
  }
}

TEST(Printable, WritesTheSameToADescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The few bytes fit in the pipe's buffer, so writing before anything reads does not block.
  write_printable(fds[1], "a\nb\xff\xe2\x82\xac");
  ::close(fds[1]);
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  // Fatal, because a result of -1 would become a huge length in the cast below.
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "a\\nb\\xFF\xe2\x82\xac");
}

TEST(Error, MessageHasItsObjectAndStaysOneLine) {
  // Paths and message texts are both escaped.
  const std::pair<error, std::string> cases[] = {
      {error::at_line("runs/a\nb.csv", 4, "expected 8 fields, saw 9"),
       "runs/a\\nb.csv:4: expected 8 fields, saw 9"},
      {error::in_file("r.csv", "the row label \"x\ry\" appears twice"),
       "r.csv: the row label \"x\\ry\" appears twice"},
      {error::plain("no column \"Z\tScalar\""), "no column \"Z\\tScalar\""},
      {error::usage("no run files given"), "no run files given"},
  };
  for (const auto& [e, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(std::string(e.what()), message);
  }
  // The object itself is kept as given.
  EXPECT_EQ(cases[0].first.path(), "runs/a\nb.csv");
}

}  // namespace
}  // namespace quenlay
