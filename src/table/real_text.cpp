#include "table/real_text.h"

#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "table/shortest.h"

namespace quenlay {

namespace {

// The sixteen digits of x < 10^16, one a byte, the first in the lowest
// byte, in the 16-bit lanes of one register: both halves of eight digits
// are split at once, each into quadruples, then each quadruple y into
// y / 1000, y / 100, y / 10 and y.
__m128i sixteen_digits(std::uint64_t x) {
  std::uint64_t high = x / 100000000;
  std::uint64_t low = x - high * 100000000;
  __m128i halves = _mm_set_epi64x(static_cast<long long>(low), static_cast<long long>(high));
  // h * 0xD1B71759 >> 45 is h / 10^4 for any 32-bit h.
  __m128i above =
      _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi32(static_cast<int>(0xD1B71759))), 45);
  __m128i below = _mm_sub_epi32(halves, _mm_mul_epu32(above, _mm_set1_epi32(10000)));
  // The four quadruples as 16-bit lanes, times four, each then repeated in
  // four lanes: one register per half.
  __m128i quads = _mm_packs_epi32(_mm_or_si128(above, _mm_slli_epi64(below, 32)), above);
  quads = _mm_slli_epi16(quads, 2);
  quads = _mm_unpacklo_epi16(quads, quads);
  __m128i first = _mm_unpacklo_epi32(quads, quads);
  __m128i second = _mm_unpackhi_epi32(quads, quads);
  // (4y * m >> 16) * 2^n >> 16 is y / 1000, y / 100, y / 10 and y for
  // y < 10^4: m / 2^(32 - n) is 1/1000, 1/100, 1/10 and 1 within 6e-9.
  const __m128i m = _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
  const __m128i n =
      _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768);
  auto digits = [&](__m128i lanes) {
    __m128i prefixes = _mm_mulhi_epu16(_mm_mulhi_epu16(lanes, m), n);
    // Each prefix less ten times the one before it is its last digit.
    __m128i tens = _mm_slli_epi64(_mm_mullo_epi16(prefixes, _mm_set1_epi16(10)), 16);
    return _mm_sub_epi16(prefixes, tens);
  };
  return _mm_packus_epi16(digits(first), digits(second));
}

// Characters are packed into words with the first in the lowest byte.
static_assert(std::endian::native == std::endian::little);

void store(char* out, std::uint64_t bytes) {
  std::memcpy(out, &bytes, sizeof bytes);
}

using detail::uint128;

// Sixteen characters, the first in the lowest byte.
void store(char* out, uint128 bytes) {
  store(out, static_cast<std::uint64_t>(bytes));
  store(out + 8, static_cast<std::uint64_t>(bytes >> 64));
}

char* write_word(char* out, std::string_view word) {
  std::memcpy(out, word.data(), word.size());
  return out + word.size();
}

// The reals that format_real does not lay out from digits.
[[gnu::noinline]] char* format_special(char* out, double value) {
  if (std::isnan(value)) return out;
  if (std::isinf(value)) return write_word(out, value < 0 ? "-inf" : "inf");
  return write_word(out, std::signbit(value) ? "-0.0" : "0.0");
}

}  // namespace

char* format_real(char* out, double value) {
  // One test leaves NaN, infinities and zeros aside.
  double magnitude = std::fabs(value);
  if (!(magnitude > 0 && magnitude <= std::numeric_limits<double>::max())) [[unlikely]]
    return format_special(out, value);
  // Signs of real data are unpredictable: no branch on them.
  *out = '-';
  out += std::signbit(value) ? 1 : 0;
  padded_decimal d = shortest_padded(magnitude);
  // The digits padded with zeros to 17, as the first digit and sixteen more
  // in registers, then stored whole: the texts below are cut to length by
  // the returned end, so the padding only lands past it.
  constexpr std::uint64_t ten_to_16 = detail::powers_of_ten[16];
  std::uint64_t first = d.digits / ten_to_16;
  std::uint64_t rest = d.digits - first * ten_to_16;
  __m128i digits = sixteen_digits(rest);
  // The count of significant digits: 17 less the padding, the zeros at the
  // end of the sixteen.
  unsigned nonzero =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128()))) ^
      0xFFFFu;
  int count = 1 + std::bit_width(nonzero);
  digits = _mm_add_epi8(digits, _mm_set1_epi8('0'));
  uint128 next = static_cast<std::uint64_t>(_mm_cvtsi128_si64(digits)) |
                 static_cast<uint128>(static_cast<std::uint64_t>(
                     _mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits))))
                     << 64;
  char lead = static_cast<char>('0' + first);
  int point = d.point;
  if (point < -4 || point >= 16) {
    out[0] = lead;
    out[1] = '.';
    store(out + 2, next);
    out += count > 1 ? count + 1 : 1;
    *out++ = 'e';
    *out++ = point < 0 ? '-' : '+';
    int e = point < 0 ? -point : point;
    if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
    *out++ = static_cast<char>('0' + e / 10 % 10);
    *out++ = static_cast<char>('0' + e % 10);
    return out;
  }
  int whole = point + 1;
  if (count <= whole) {
    // A whole number: the padding supplies the zeros up to the point.
    out[0] = lead;
    store(out + 1, next);
    out[whole] = '.';
    out[whole + 1] = '0';
    return out + whole + 2;
  }
  // What is left is a value below 1 ("0.0" and up to three more zeros, then
  // the digits) or one with digits on both sides of the point. Which of the
  // two comes next cannot be predicted, so both layouts use the same stores,
  // and selects rather than branches choose where they go:
  // - `at` is the place of the first digit: after "0." and the zeros below
  //   1, the start otherwise. The first store writes all the digits there.
  // - `dot` is the place of the point: after the `whole` digits before it.
  //   The second store writes the digits after the point once more, one
  //   place further on, shifted past those before the point.
  // - Below 1, `dot` equals `at` and the shift is zero: the second store
  //   writes the same digits where the first did, and the store meant for
  //   the point writes the first digit again.
  std::memcpy(out, "0.000", 5);
  int below_one = point < 0;
  int mask = -below_one;
  int zeros = -point & mask;
  int at = zeros + below_one;
  int dot = (at & mask) | (whole & ~mask);
  out[at] = lead;
  store(out + at + 1, next);
  store(out + dot + 1, next >> ((8 * point) & ~mask));
  out[dot] = static_cast<char>((lead & mask) | ('.' & ~mask));
  return out + count + 1 + zeros;
}

}  // namespace quenlay
