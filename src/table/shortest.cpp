// Shortest round-trip digits by exact interval arithmetic with 125-bit powers
// of five: the decimal interval of values that read back to the double is
// scaled to a power of ten, then digits are dropped while the interval still
// holds a shorter number.
#include "table/shortest.h"

#include <cstring>

#include "table/pow5_table.h"

namespace quenlay {

namespace {

constexpr int mantissa_bits = 52;
constexpr int exponent_bias = 1023;
constexpr int pow5_inv_bitcount = 125;
constexpr int pow5_bitcount = 125;

__extension__ typedef unsigned __int128 uint128;

// ceil(log2(5^e)) for 0 <= e <= 3528 (1 for e = 0).
int pow5_bits(int e) {
  return static_cast<int>((static_cast<std::uint32_t>(e) * 1217359) >> 19) + 1;
}
// floor(log10(2^e)) for 0 <= e <= 1650.
int log10_pow2(int e) {
  return static_cast<int>((static_cast<std::uint32_t>(e) * 78913) >> 18);
}
// floor(log10(5^e)) for 0 <= e <= 2620.
int log10_pow5(int e) {
  return static_cast<int>((static_cast<std::uint32_t>(e) * 732923) >> 20);
}

int pow5_factor(std::uint64_t v) {
  int count = 0;
  while (v % 5 == 0) {
    v /= 5;
    ++count;
  }
  return count;
}

bool multiple_of_pow5(std::uint64_t v, int p) {
  return pow5_factor(v) >= p;
}
bool multiple_of_pow2(std::uint64_t v, int p) {
  return (v & ((std::uint64_t{1} << p) - 1)) == 0;
}

// (m * mul) >> j for a 128-bit mul given as {low, high}; j >= 64.
std::uint64_t mul_shift(std::uint64_t m, const std::uint64_t* mul, int j) {
  uint128 low = static_cast<uint128>(m) * mul[0];
  uint128 high = static_cast<uint128>(m) * mul[1];
  return static_cast<std::uint64_t>(((low >> 64) + high) >> (j - 64));
}

}  // namespace

decimal shortest_decimal(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::uint64_t ieee_mantissa = bits & ((std::uint64_t{1} << mantissa_bits) - 1);
  int ieee_exponent = static_cast<int>((bits >> mantissa_bits) & 0x7FF);

  // value = m2 * 2^e2; two extra bits make room for the interval's halves.
  int e2;
  std::uint64_t m2;
  if (ieee_exponent == 0) {
    e2 = 1 - exponent_bias - mantissa_bits - 2;
    m2 = ieee_mantissa;
  } else {
    e2 = ieee_exponent - exponent_bias - mantissa_bits - 2;
    m2 = (std::uint64_t{1} << mantissa_bits) | ieee_mantissa;
  }
  // Round-to-even on reading: an even mantissa owns its interval's bounds.
  bool accept_bounds = (m2 & 1) == 0;

  std::uint64_t mv = 4 * m2;
  // The lower neighbour is closer when the mantissa is a power of two.
  std::uint32_t mm_shift = ieee_mantissa != 0 || ieee_exponent <= 1;

  std::uint64_t vr, vp, vm;
  int e10;
  bool vm_trailing_zeros = false;
  bool vr_trailing_zeros = false;
  if (e2 >= 0) {
    int q = log10_pow2(e2) - (e2 > 3);
    e10 = q;
    int k = pow5_inv_bitcount + pow5_bits(q) - 1;
    int i = -e2 + q + k;
    const std::uint64_t* mul = detail::pow5_inv_split[q];
    vr = mul_shift(4 * m2, mul, i);
    vp = mul_shift(4 * m2 + 2, mul, i);
    vm = mul_shift(4 * m2 - 1 - mm_shift, mul, i);
    if (q <= 21) {
      // At most one of mv, mp and mm is a multiple of 5.
      if (mv % 5 == 0) {
        vr_trailing_zeros = multiple_of_pow5(mv, q);
      } else if (accept_bounds) {
        vm_trailing_zeros = multiple_of_pow5(mv - 1 - mm_shift, q);
      } else {
        vp -= multiple_of_pow5(mv + 2, q);
      }
    }
  } else {
    int q = log10_pow5(-e2) - (-e2 > 1);
    e10 = q + e2;
    int i = -e2 - q;
    int k = pow5_bits(i) - pow5_bitcount;
    int j = q - k;
    const std::uint64_t* mul = detail::pow5_split[i];
    vr = mul_shift(4 * m2, mul, j);
    vp = mul_shift(4 * m2 + 2, mul, j);
    vm = mul_shift(4 * m2 - 1 - mm_shift, mul, j);
    if (q <= 1) {
      // mv = 4 * m2 always has two trailing zero bits.
      vr_trailing_zeros = true;
      if (accept_bounds) {
        vm_trailing_zeros = mm_shift == 1;
      } else {
        --vp;
      }
    } else if (q < 63) {
      vr_trailing_zeros = multiple_of_pow2(mv, q);
    }
  }

  int removed = 0;
  std::uint64_t output;
  if (vm_trailing_zeros || vr_trailing_zeros) {
    // Rare: the exact value or the lower bound ends in zeros, so ties and
    // inclusive bounds must be tracked digit by digit.
    std::uint32_t last_removed = 0;
    auto drop_digit = [&] {
      vr_trailing_zeros &= last_removed == 0;
      last_removed = static_cast<std::uint32_t>(vr % 10);
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    };
    while (vp / 10 > vm / 10) {
      vm_trailing_zeros &= vm % 10 == 0;
      drop_digit();
    }
    // An inclusive lower bound ending in zeros allows dropping those too.
    if (vm_trailing_zeros) {
      while (vm % 10 == 0)
        drop_digit();
    }
    // An exact tie (...50...0) rounds to the even digit.
    if (vr_trailing_zeros && last_removed == 5 && vr % 2 == 0) last_removed = 4;
    output = vr + ((vr == vm && (!accept_bounds || !vm_trailing_zeros)) || last_removed >= 5);
  } else {
    bool round_up = false;
    std::uint64_t vp100 = vp / 100;
    std::uint64_t vm100 = vm / 100;
    if (vp100 > vm100) {
      // Most values lose at least two digits: take them in one step.
      std::uint64_t vr100 = vr / 100;
      round_up = vr % 100 >= 50;
      vr = vr100;
      vp = vp100;
      vm = vm100;
      removed += 2;
    }
    for (;;) {
      std::uint64_t vp10 = vp / 10;
      std::uint64_t vm10 = vm / 10;
      if (vp10 <= vm10) break;
      round_up = vr % 10 >= 5;
      vr /= 10;
      vp = vp10;
      vm = vm10;
      ++removed;
    }
    output = vr + (vr == vm || round_up);
  }
  return {output, e10 + removed};
}

}  // namespace quenlay
