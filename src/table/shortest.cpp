/*
 * Takes the doubles that the one-product path leaves, and strips the padding zeros for callers
 * wanting bare digits.
 */
#include "table/shortest.h"

namespace quenlay {

namespace detail {

padded_decimal shortest_padded_rare(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::uint64_t fraction = bits & (hidden_bit - 1);
  int biased_exponent = static_cast<int>(bits >> mantissa_bits);  // the sign bit is clear
  // Subnormals lack the hidden bit and share the lowest exponent.
  if (biased_exponent == 0) return pad(shortest_scaled(fraction, min_exponent));
  return pad(shortest_scaled(hidden_bit | fraction, biased_exponent - 1075));
}

}  // namespace detail

decimal shortest_decimal(double value) {
  return unpadded(shortest_padded(value));
}

decimal unpadded(padded_decimal p) {
  std::uint64_t digits = p.digits;
  int exponent = p.point - 16;
  // Ends only for nonzero digits: 1.5 comes as 15000000000000000 with point 0 and leaves as 15,
  // exponent -1.
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return {digits, exponent};
}

}  // namespace quenlay
