// UTF-8 validation: of a whole text, of a run's bytes as the scanner meets
// them, and of one sequence, for diagnostics that show invalid bytes escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quenlay {

// What stands at the start of n > 0 bytes that begin with a byte of 0x80 or
// more: a valid sequence of `length` bytes holding `code_point`, an invalid
// one (length 0), or one that the n bytes cut short (cut). Overlong forms,
// UTF-16 surrogates and code points past U+10FFFF are invalid.
struct utf8_sequence {
  std::size_t length = 0;
  bool cut = false;
  std::uint32_t code_point = 0;
};

inline utf8_sequence decode_utf8(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  std::size_t len;
  std::uint32_t min;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return {};
  }
  if (len > n) return {0, true, 0};
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {};
  return {len, false, cp};
}

// The length of the longest prefix of s[0, n) made of whole, valid UTF-8
// sequences. `bad` tells whether it ends at an invalid sequence; otherwise
// it ends at n, or, unless `at_end`, maybe before a sequence that n cuts.
std::size_t valid_utf8_prefix(const unsigned char* s, std::size_t n, bool at_end, bool& bad);

// The offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t find_invalid_utf8(std::string_view data);

}  // namespace quenlay
