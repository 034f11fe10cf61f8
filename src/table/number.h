// The text of numbers read from fields: integers and reals in decimal.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "table/pow5_table.h"

namespace quenlay {

// An optional sign and decimal digits within the signed 64-bit range, with
// optional white space around. `negative` tells "-0" from "0".
bool parse_integer(std::string_view field, std::int64_t& value, bool& negative);

// A decimal number (sign, digits with an optional point, optional exponent;
// white space around) to the nearest 64-bit real, or an infinity word. A
// number beyond the range of a real is none.
bool parse_real(std::string_view field, double& value);

// The common fields of parse_integer and parse_real, read without a call:
// the column builder takes most cells through these, and falls back to the
// parse functions when they return false. Defined below.
//
// These and their helpers are static, a copy to each file that includes
// them: the builder's loop then comes out as it did when they were local to
// its file, where inline functions of external linkage cost it about 0.1%
// more instructions (callgrind, 2 x 100,000 rows).
[[gnu::always_inline]] static inline bool quick_integer(std::string_view s, std::int64_t& value);
[[gnu::always_inline]] static inline bool quick_real(std::string_view field, double& value);

namespace detail {

// Compares with a lower-case word, ASCII letters in any case.
inline bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

[[gnu::always_inline]] static inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

__extension__ typedef unsigned __int128 uint128;

// Words of characters are read with the first character in the lowest byte.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t repeat(std::uint8_t byte) {
  return 0x0101010101010101ULL * byte;
}

// credit: @aqrit, as fast_float credits its is_made_of_eight_digits_fast and
// parse_eight_digits_unrolled, which the next two functions follow.
//
// Whether all eight bytes are decimal digits: adding 0x46 sets the top bit
// of a byte above '9', subtracting '0' that of a byte below '0'. Carries and
// borrows between bytes start only at such a byte, so they never hide one.
[[gnu::always_inline]] static inline bool all_digits(std::uint64_t bytes) {
  return (((bytes + repeat(0x46)) | (bytes - repeat(0x30))) & repeat(0x80)) == 0;
}

// The value of eight digits, the first in the lowest byte: pairs, then
// quadruples, are combined in the lanes of one word (a pair is at most 99,
// a quadruple at most 9999, so no lane reaches the next).
[[gnu::always_inline]] static inline std::uint64_t eight_digits_value(std::uint64_t bytes) {
  bytes -= repeat('0');
  bytes = bytes * 10 + (bytes >> 8);
  constexpr std::uint64_t mask = 0x000000FF000000FF;
  constexpr std::uint64_t mul1 = 100 + (1000000ULL << 32);
  constexpr std::uint64_t mul2 = 1 + (10000ULL << 32);
  return (((bytes & mask) * mul1) + (((bytes >> 16) & mask) * mul2)) >> 32;
}

// The value of the sixteen digits at p, the first the most significant, if
// all sixteen bytes are digits: pairs, quadruples, then eights are combined
// in the lanes of one register.
[[gnu::always_inline]] static inline bool sixteen_digits_value(const char* p,
                                                               std::uint64_t& value) {
  __m128i digits =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  // A byte that is no digit is above 9 once '0' is taken off, as unsigned.
  __m128i nine = _mm_set1_epi8(9);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(digits, nine), nine)) != 0xFFFF) return false;
  __m128i pairs = _mm_add_epi16(
      _mm_mullo_epi16(_mm_and_si128(digits, _mm_set1_epi16(0x00FF)), _mm_set1_epi16(10)),
      _mm_srli_epi16(digits, 8));
  __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010000 | 100));
  __m128i quads16 = _mm_packs_epi32(quads, quads);  // at most 9999: no saturation
  __m128i eights = _mm_madd_epi16(quads16, _mm_set1_epi32(0x00010000 | 10000));
  auto high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
  auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
  value = std::uint64_t{high} * 100000000 + low;
  return true;
}

inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// w * 10^q to the nearest double, for 2^53 < w < 10^19 and -19 <= q <= 0
// (all that plain_decimal leaves), through one or two 128-bit products with
// a power of five rounded up: the Eisel-Lemire method (Daniel Lemire,
// "Number Parsing at a Gigabyte per Second", 2021), as fast_float's
// compute_float uses it, cut down to these w and q. For these q the product is always close enough
// to call, and the result is never subnormal.
[[gnu::always_inline]] static inline double scaled_to_double(std::uint64_t w, int q) {
  assert(w > (std::uint64_t{1} << 53) && q >= detail::pow5_min_q && q <= 0);
  int zeros = __builtin_clzll(w);
  w <<= zeros;
  const std::uint64_t* power = detail::negative_pow5_table[q - detail::pow5_min_q];
  uint128 product = static_cast<uint128>(w) * power[0];
  std::uint64_t high = static_cast<std::uint64_t>(product >> 64);
  std::uint64_t low = static_cast<std::uint64_t>(product);
  // Only when the bits below the 54 kept ones are all ones can the rest of
  // the power carry into them.
  if ((high & 0x1FF) == 0x1FF) {
    std::uint64_t more = static_cast<std::uint64_t>((static_cast<uint128>(w) * power[1]) >> 64);
    low += more;
    high += low < more;
  }
  int top = static_cast<int>(high >> 63);
  int shift = top + 9;
  std::uint64_t mantissa = high >> shift;
  // floor(log2(10^q)) + 63, then the exponent's bias.
  int exponent = ((217706 * q) >> 16) + 63 + top - zeros + 1023;
  // An exact halfway value rounds to even. It needs 5^-q to divide w and
  // still leave 54 bits, so with w below 2^64 only q >= -4 has one; the
  // rounded-up power then leaves at most 1 in the low word.
  if (low <= 1 && q >= -4 && (mantissa & 3) == 1 && (mantissa << shift) == high) {
    mantissa &= ~std::uint64_t{1};
  }
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (std::uint64_t{2} << 52)) {
    mantissa = std::uint64_t{1} << 52;
    ++exponent;
  }
  mantissa &= ~(std::uint64_t{1} << 52);
  std::uint64_t bits = mantissa | static_cast<std::uint64_t>(exponent) << 52;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline constexpr std::uint64_t small_powers_of_ten[] = {1,     10,     100,     1000,
                                                        10000, 100000, 1000000, 10000000};

// A field of digits with at most one point and no exponent ("12.5", "0.25",
// "7", ".5"), 19 digits at most in all (zeros in front included), read
// without the general conversion; false sends the field there instead.
[[gnu::always_inline]] static inline bool plain_decimal(std::string_view s, double& value) {
  const char* p = s.data();
  const char* end = p + s.size();
  // Digits before the point, one at a time: there are few.
  std::uint64_t w = 0;
  while (p != end && is_digit(*p)) {
    w = w * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  std::size_t whole_digits = static_cast<std::size_t>(p - s.data());
  std::size_t fraction_digits = 0;
  if (p != end) {
    if (*p != '.') return false;
    ++p;
    // All that follows must be digits; counted before they are read, so that
    // w, with at most 19 digits, cannot wrap.
    fraction_digits = static_cast<std::size_t>(end - p);
  }
  if (whole_digits + fraction_digits > 19 || whole_digits + fraction_digits == 0) return false;
  if (end - p >= 16) {
    std::uint64_t sixteen;
    if (!sixteen_digits_value(p, sixteen)) return false;
    w = w * 10000000000000000 + sixteen;
    p += 16;
  }
  for (std::uint64_t bytes; end - p >= 8; p += 8) {
    std::memcpy(&bytes, p, sizeof bytes);
    if (!all_digits(bytes)) return false;
    w = w * 100000000 + eight_digits_value(bytes);
  }
  if (std::size_t rest = static_cast<std::size_t>(end - p); rest != 0) {
    if (s.size() >= 8) {
      // The last eight bytes of the field, those before the rest made '0'.
      std::uint64_t bytes;
      std::memcpy(&bytes, end - 8, sizeof bytes);
      std::uint64_t kept = ~std::uint64_t{0} << (8 * (8 - rest));
      bytes = (bytes & kept) | (repeat('0') & ~kept);
      if (!all_digits(bytes)) return false;
      w = w * small_powers_of_ten[rest] + eight_digits_value(bytes);
    } else {
      for (; p != end; ++p) {
        if (!is_digit(*p)) return false;
        w = w * 10 + static_cast<std::uint64_t>(*p - '0');
      }
    }
  }
  int exponent = -static_cast<int>(fraction_digits);
  if (w == 0) {
    value = 0;
    return true;
  }
  // Both factors are exact doubles (10^19 at most), so one division rounds
  // correctly.
  if (w <= (std::uint64_t{1} << 53)) {
    value = static_cast<double>(w) / exact_powers_of_ten[-exponent];
    return true;
  }
  value = scaled_to_double(w, exponent);
  return true;
}

// Whether plain_decimal reads the field, without reading its value: the
// same form, checked alone.
[[gnu::always_inline]] static inline bool plain_decimal_form(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end && is_digit(*p))
    ++p;
  std::size_t digits = static_cast<std::size_t>(p - s.data());
  if (p != end) {
    if (*p != '.') return false;
    ++p;
    digits += static_cast<std::size_t>(end - p);
  }
  if (digits > 19 || digits == 0) return false;
  for (std::uint64_t bytes; end - p >= 8; p += 8) {
    std::memcpy(&bytes, p, sizeof bytes);
    if (!all_digits(bytes)) return false;
  }
  if (std::size_t rest = static_cast<std::size_t>(end - p); rest != 0) {
    if (s.size() < 8) {
      for (; p != end; ++p) {
        if (!is_digit(*p)) return false;
      }
      return true;
    }
    std::uint64_t bytes;
    std::memcpy(&bytes, end - 8, sizeof bytes);
    std::uint64_t kept = ~std::uint64_t{0} << (8 * (8 - rest));
    return all_digits((bytes & kept) | (repeat('0') & ~kept));
  }
  return true;
}

}  // namespace detail

// Whether quick_real reads the field: a first pass that only sorts fields
// by kind asks this, not for the value.
[[gnu::always_inline]] static inline bool is_quick_real(std::string_view field) {
  bool negative = !field.empty() && field.front() == '-';
  return detail::plain_decimal_form(field.substr(negative));
}

// Up to 18 digits, the usual integer, cannot overflow: read here, without
// the general path.
[[gnu::always_inline]] static inline bool quick_integer(std::string_view s, std::int64_t& value) {
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (!detail::is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// Whether quick_integer reads the field.
[[gnu::always_inline]] static inline bool is_quick_integer(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (!detail::is_digit(c)) return false;
  }
  return true;
}

// Most real fields are a plain decimal with at most a minus: read here,
// leaving spaces, signs, exponents and words to the general path.
[[gnu::always_inline]] static inline bool quick_real(std::string_view field, double& value) {
  bool negative = !field.empty() && field.front() == '-';
  double v;
  if (!detail::plain_decimal(field.substr(negative), v)) return false;
  value = negative ? -v : v;
  return true;
}

}  // namespace quenlay
