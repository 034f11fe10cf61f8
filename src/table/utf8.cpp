/*
 * Finds the longest valid UTF-8 prefix by skipping ASCII in wide steps and passing other sequences
 * to decode_utf8; the whole-text search runs the same scan with its end final.
 */
#include "table/utf8.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace quenlay {

std::size_t valid_utf8_prefix(const unsigned char* s, std::size_t n, bool at_end, bool& bad) {
  bad = false;
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII dominates run files: skip it 32 bytes at a time (a byte's
    // top bit marks everything else).
    while (i + 32 <= n) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The wide steps can land exactly on n, where s[i] would read past the end.
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    utf8_sequence seq = decode_utf8(s + i, n - i);
    if (seq.length == 0) {
      // A cut sequence is bad only at the end: for E2 82 alone, i stays before E2 and `bad` equals
      // `at_end`.
      bad = !seq.cut || at_end;
      return i;
    }
    i += seq.length;
  }
  return n;
}

std::size_t find_invalid_utf8(std::string_view data) {
  bool bad;
  std::size_t valid = valid_utf8_prefix(reinterpret_cast<const unsigned char*>(data.data()),
                                        data.size(), true, bad);
  // `bad` decides, since 0 can be a real offset.
  return bad ? valid : std::string_view::npos;
}

}  // namespace quenlay
