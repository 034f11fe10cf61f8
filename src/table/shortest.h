// The shortest decimal that reads back to a given double.
//
// Shortest round-trip digits by interval tests at two lengths: the double's
// rounding interval is scaled by a power of ten so that the answer has 16 or
// 17 digits (fewer for subnormals), and a multiple of ten inside it gives a
// shorter number. Most values take one product with a power of ten rounded
// up, which gives the scaled interval's upper bound and width to within
// less than one (shortest_one_product). The rest, and those where that is
// not close enough to decide, take exact bounds from three products with a
// 126-bit power of ten rounded to odd (shortest_scaled). Inline: the writer
// calls it for every real.
//
// The exact path follows Schubfach's interval test (Raffaello Giulietti,
// "The Schubfach way to render doubles", 2020); the one-product path follows
// Dragonbox's fast path (Junekey Jeon, "Dragonbox: A New Floating-Point
// Binary-to-Decimal Conversion Algorithm", 2020). Each function below says
// which steps it takes from them.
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

// The padded decimal with its trailing zeros taken off.
decimal unpadded(padded_decimal p);

namespace detail {

// What shortest_padded leaves to exact bounds, out of line so that the
// common path stays small where it is inlined.
padded_decimal shortest_padded_rare(double value);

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
//
// Schubfach's algorithm (Giulietti, 2020): the value and its interval's
// bounds scaled by 10^-k with products rounded to odd (its rop), then the
// test of whether a multiple of ten, or s or s + 1, lies in the interval.
// The names cb, cbl, cbr, vb, vbl and vbr are those of his paper.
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

// The common case from one product, for a normal c that is not a power of
// two and q <= one_product_max_q: false leaves the rare values whose answer
// needs the bounds exactly to shortest_scaled.
//
// Dragonbox's fast path (Jeon, 2020), with its names kappa, beta, delta, z
// and r: the upper bound from one product with a cached power of ten, a
// multiple of 10^(kappa + 1) in the interval tested by r against delta,
// otherwise the nearest multiple of 10^kappa. Where Dragonbox works out a
// possible tie or an end of the interval exactly, this gives up instead.
//
// Scaled by 10^k so that the interval is between 100 and 1000 wide, its
// upper bound is z_true and its width delta_true. Neither bound is an
// integer (an odd numerator over a power of two), so whether an end is in
// the interval never matters here. From one 128-bit power of ten rounded
// up: delta = floor(delta_true) exactly (checked for every q when the table
// was made), and z = floor(z_true) unless the fraction below it is zero. A
// multiple of 1000 in the interval is the shortest form; otherwise the
// multiple of 100 nearest the value is.
inline bool shortest_one_product(std::uint64_t c, int q, padded_decimal& out) {
  constexpr int kappa = 2;
  int minus_k = floor_log10_pow2(q) - kappa;
  const std::uint64_t* g = pow10_up_table[-minus_k - pow10_up_min_k];
  int beta = q + floor_log2_pow10(-minus_k);
  std::uint32_t delta = static_cast<std::uint32_t>(g[0] >> (63 - beta));
  // The upper 128 bits of the 192-bit product ((2c + 1) << beta) * g: the
  // integer part z and a fraction. The rounding up of g adds less than
  // 2^-64 to the fraction, so a fraction whose top 64 bits are not all zero
  // did not carry into z. No double on this path comes that close (the
  // closest falls about 2^-62 short of a whole number): the test is a guard.
  std::uint64_t u = ((c << 1) | 1) << beta;
  uint128 low = static_cast<uint128>(g[1]) * u;
  uint128 upper = static_cast<uint128>(g[0]) * u + static_cast<std::uint64_t>(low >> 64);
  std::uint64_t z = static_cast<std::uint64_t>(upper >> 64);
  bool fraction_zero = static_cast<std::uint64_t>(upper) == 0;

  std::uint64_t s = z / 1000;
  auto r = static_cast<std::uint32_t>(z - 1000 * s);
  // r < delta: 1000 s lies strictly inside, as 1000 s <= z < z_true and
  // 1000 s >= z - delta + 1 > z_true - delta_true. r > delta: it lies below
  // the interval, as 1000 s <= z - delta - 1 < z_true - delta_true, and
  // 1000 (s + 1) > z_true above it, so the interval holds no multiple of 1000.
  bool thousand = r < delta;
  // Otherwise the multiple of 100 nearest the value z_true - delta_true / 2,
  // which is inside, as the interval is more than 100 wide. 1000 s + r -
  // floor(delta / 2) is within less than 1 of the value either way, so
  // rounding it by 100 rounds the value alike, unless it falls on 50: a
  // possible tie. With a multiple of 1000 inside, dist may wrap; it is unused.
  std::uint32_t dist = r - delta / 2 + 50;
  std::uint32_t hundreds = dist / 100;
  bool on_fifty = hundreds * 100 == dist;
  if (fraction_zero | (r == delta) | (on_fifty & !thousand)) [[unlikely]]
    return false;
  // Either way the chosen multiple of 100, over 100: 10 s, or 10 s plus 1
  // to 9 hundreds. The interval lies between 2^52 * 100 and 2^53 * 1000, so
  // that is 16 or 17 digits.
  std::uint64_t digits = s * 10 + (hundreds & (0u - static_cast<std::uint32_t>(!thousand)));
  bool short_one = digits < powers_of_ten[16];
  out = {digits * (1 + 9 * std::uint64_t{short_one}), minus_k + kappa + 16 - short_one};
  return true;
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
  int q = biased_exponent - 1075;
  // Normal, not a power of two, and q <= one_product_max_q.
  bool common =
      static_cast<unsigned>(biased_exponent - 1) < 1075 + one_product_max_q && fraction != 0;
  padded_decimal padded;
  if (common && shortest_one_product(hidden_bit | fraction, q, padded)) [[likely]]
    return padded;
  return shortest_padded_rare(value);
}

}  // namespace quenlay
