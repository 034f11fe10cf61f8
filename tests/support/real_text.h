// The master's text of a real, for tests, checked to fit the room that
// format_real is said to need.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "table/real_text.h"

namespace quenlay::test {

inline std::string real_text(double v) {
  char buf[max_real_chars];
  char* end = format_real(buf, v);
  EXPECT_LE(end - buf, static_cast<std::ptrdiff_t>(max_real_chars));
  return std::string(buf, end);
}

}  // namespace quenlay::test
