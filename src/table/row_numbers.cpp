/*
 * Parses the fields whose text differs from the digits that row_numbers keeps, and fills the
 * caller's check at the first disagreement.
 */
#include "table/row_numbers.h"

#include <cstdint>

#include "table/field.h"
#include "table/number.h"

namespace quenlay {

bool is_row_number(std::string_view field, std::size_t row) {
  std::int64_t integer;
  bool negative;
  // Integers are settled exactly here; as doubles, neighbouring rows above 2^53 could compare
  // equal.
  if (parse_integer(field, integer, negative)) {
    return integer >= 0 && static_cast<std::uint64_t>(integer) == row;
  }
  double real;
  return parse_real(field, real) && real == static_cast<double>(row);
}

std::optional<std::size_t> row_number_in(std::string_view field) {
  std::int64_t integer;
  bool negative;
  double real;
  if (parse_integer(field, integer, negative)) {
    if (integer >= 0) return static_cast<std::size_t>(integer);
  } else if (parse_real(field, real) && real >= 0 && real < 0x1p63 &&
             real == static_cast<double>(static_cast<std::size_t>(real))) {
    // The bound keeps the cast defined, and the round trip turns away fractions: 7.5 casts to 7.
    return static_cast<std::size_t>(real);
  }
  return std::nullopt;
}

row_numbers::row_numbers(row_number_check& check, std::size_t field, std::size_t first)
    : check_(check), field_(field) {
  // Filled from the back, so that next() has room to grow in front: 120 takes slots 21 to 23.
  first_ = sizeof digits_;
  do {
    digits_[--first_] = static_cast<char>('0' + first % 10);
    first /= 10;
  } while (first != 0);
}

void row_numbers::disagree(std::span<const std::string_view> fields, std::string_view got,
                           std::size_t row) {
  check_.found = true;
  check_.row = row;
  check_.missing = field_ >= fields.size() || is_missing_marker(got);
  check_.field = got;
}

}  // namespace quenlay
