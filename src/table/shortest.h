// The shortest decimal that reads back to a given double.
//
// Shortest round-trip digits by exact interval tests at two lengths: the
// double's rounding interval is scaled by a power of ten so that its centre
// has 16 or 17 digits (fewer for subnormals); one multiple of ten inside the
// interval gives a shorter number, otherwise the nearer of the two
// neighbouring integers is the answer. The scaled bounds come from one
// 126-bit power of ten, rounded to odd so that comparisons against them stay
// exact. The common case is inline: the writer calls it for every real.
#pragma once

#include <cstdint>
#include <cstring>

#include "table/pow10_table.h"

namespace quenlay {

// value = digits * 10^exponent, with the fewest digits that convert back to
// the same double, and of those the nearest to it (ties to even digits).
struct decimal {
  std::uint64_t digits;
  int exponent;
};

// The same decimal with its digits padded with zeros to 17:
// value = digits * 10^(point - 16), 10^16 <= digits < 10^17, so `point` is
// the exponent of the first digit.
struct padded_decimal {
  std::uint64_t digits;
  int point;
};

// REQUIRES (both): value is finite and greater than zero.
decimal shortest_decimal(double value);
inline padded_decimal shortest_padded(double value);

namespace detail {

__extension__ typedef unsigned __int128 uint128;

inline constexpr int mantissa_bits = 52;
inline constexpr std::uint64_t hidden_bit = std::uint64_t{1} << mantissa_bits;
inline constexpr int min_exponent = -1074;  // of the lowest bit, for subnormals

inline constexpr std::uint64_t powers_of_ten[] = {1ULL,
                                                  10ULL,
                                                  100ULL,
                                                  1000ULL,
                                                  10000ULL,
                                                  100000ULL,
                                                  1000000ULL,
                                                  10000000ULL,
                                                  100000000ULL,
                                                  1000000000ULL,
                                                  10000000000ULL,
                                                  100000000000ULL,
                                                  1000000000000ULL,
                                                  10000000000000ULL,
                                                  100000000000000ULL,
                                                  1000000000000000ULL,
                                                  10000000000000000ULL,
                                                  100000000000000000ULL,
                                                  1000000000000000000ULL,
                                                  10000000000000000000ULL};

// The number of decimal digits of v.
inline int digit_count(std::uint64_t v) {
  // log10 from the bit length, then one correction.
  int guess = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
  return guess + (v >= powers_of_ten[guess] ? 1 : 0);
}

// floor(log10(2^e)), floor(log10(3/4 * 2^e)) and floor(log2(10^e)), for the
// exponents met here; checked exactly when the table was made.
inline int floor_log10_pow2(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 661971961083) >> 41);
}
inline int floor_log10_three_quarters_pow2(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 661971961083 - 274743187321) >> 41);
}
inline int floor_log2_pow10(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741) >> 38);
}

// floor(g * x / 2^128), with its lowest bit set when the dropped part is not
// zero: the rounding to odd keeps "less", "equal" and "greater" apart.
inline std::uint64_t round_odd(const std::uint64_t* g, std::uint64_t x) {
  uint128 low = static_cast<uint128>(g[1]) * x;
  uint128 middle = static_cast<uint128>(g[0]) * x + static_cast<std::uint64_t>(low >> 64);
  return static_cast<std::uint64_t>(middle >> 64) | (static_cast<std::uint64_t>(middle) != 0);
}

// The shortest decimal for c * 2^q, as digits * 10^exponent where the digits
// may end in zeros: for a normal c (2^52 <= c < 2^53) they have 16 or 17
// digits, with exponent floor(log10 of the interval's scale).
inline decimal shortest_scaled(std::uint64_t c, int q) {
  // An odd mantissa does not own its interval's bounds (ties read to even).
  std::uint64_t open = c & 1;
  // The interval in quarter units: [cbl, cbr] around cb. Its lower half is
  // half as wide at a power of two, where the exponent steps down.
  std::uint64_t cb = c << 2;
  std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (c != hidden_bit || q == min_exponent) [[likely]] {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  // Scaled by 10^-k, times four: vb / 4 is the value's integer part there.
  const std::uint64_t* g = pow10_table[k - pow10_min_k];
  int h = q + floor_log2_pow10(-k) + 3;
  std::uint64_t vb = round_odd(g, cb << h);
  std::uint64_t vbl = round_odd(g, cbl << h);
  std::uint64_t vbr = round_odd(g, cbr << h);

  // The interval is narrower than 10^(k+1), so at most one multiple of ten
  // lies in it (never zero, which lies below it; s is below 10 only for the
  // smallest subnormals); if one does, it is shorter than anything else
  // there. Otherwise the answer is s or s + 1, since 10^k <= 2^q makes the
  // interval at least 1 wide: the one in the interval, or the nearer if both
  // are (ties to even). Whether a value has a shorter form is a coin toss,
  // so the choice is made by selects rather than branches.
  std::uint64_t s = vb >> 2;
  std::uint64_t s10 = s / 10;
  bool s10_in = vbl + open <= s10 * 40;
  bool t10_in = (s10 + 1) * 40 + open <= vbr;
  bool shorter = s10_in != t10_in;
  std::uint64_t shorter_digits = (s10 + !s10_in) * 10;

  bool s_in = vbl + open <= s << 2;
  bool t_in = ((s + 1) << 2) + open <= vbr;
  // vb's last two bits are the quarters past s, the lower one set when the
  // scaling was inexact: 2 alone is exactly halfway, which goes to even.
  bool nearer_s = (vb & 3) + (s & 1) <= 2;
  // At least one of the two is in; t is taken if it alone is, or if it is
  // the nearer of both.
  std::uint64_t take_t = t_in & !(s_in & nearer_s);
  std::uint64_t shorter_mask = std::uint64_t{0} - shorter;
  return {(shorter_digits & shorter_mask) | ((s + take_t) & ~shorter_mask), k};
}

// Pads digits * 10^exponent (digits > 0) to 17 digits, for the rare paths.
inline padded_decimal pad(decimal d) {
  int count = digit_count(d.digits);
  return {d.digits * powers_of_ten[17 - count], d.exponent + count - 1};
}

}  // namespace detail

inline padded_decimal shortest_padded(double value) {
  using namespace detail;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::uint64_t fraction = bits & (hidden_bit - 1);
  int biased_exponent = static_cast<int>(bits >> mantissa_bits);  // the sign bit is clear
  if (biased_exponent == 0) [[unlikely]]
    return pad(shortest_scaled(fraction, min_exponent));
  std::uint64_t c = hidden_bit | fraction;
  int q = biased_exponent - 1075;
  // A whole number below 2^53 is its own shortest form. Both tests are made
  // before the one branch: whether a value exceeds 1 is unpredictable,
  // whether it is whole rarely is not.
  int fraction_bits = -q;
  bool in_range = static_cast<unsigned>(fraction_bits - 1) < 52;
  bool whole = (c & ((std::uint64_t{1} << (fraction_bits & 63)) - 1)) == 0;
  if (in_range & whole) return pad({c >> fraction_bits, 0});
  decimal d = shortest_scaled(c, q);
  // 16 or 17 digits, a coin toss: a product pads them, since the compiler
  // makes a branch of a select here.
  bool short_one = d.digits < powers_of_ten[16];
  return {d.digits * (1 + 9 * std::uint64_t{short_one}), d.exponent + 16 - short_one};
}

}  // namespace quenlay
