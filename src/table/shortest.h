// The shortest decimal that reads back to a given double.
#pragma once

#include <cstdint>

namespace quenlay {

// value = digits * 10^exponent, with the fewest digits that convert back to
// the same double, and of those the nearest to it (ties to even digits).
struct decimal {
  std::uint64_t digits;
  int exponent;
};

// REQUIRES: value is finite and greater than zero.
decimal shortest_decimal(double value);

}  // namespace quenlay
