#include "table/shortest.h"

namespace quenlay {

decimal shortest_decimal(double value) {
  padded_decimal p = shortest_padded(value);
  std::uint64_t digits = p.digits;
  int exponent = p.point - 16;
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return {digits, exponent};
}

}  // namespace quenlay
