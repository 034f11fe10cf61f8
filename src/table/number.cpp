/*
 * Reads a field's text as a signed 64-bit integer or a double in two tiers. Each public function
 * tries the header's inline quick reader first; if that refuses, the general parser starts over
 * from the whole field and deals with white space, a plus sign, exponents and infinity words. On
 * false, `value` is left as it was, but `negative` may have changed.
 */
#include "table/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace quenlay {

namespace {

using detail::equals_ignoring_case;
using detail::is_digit;
using detail::plain_decimal;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

[[gnu::noinline]] bool parse_integer_general(std::string_view field, std::int64_t& value,
                                             bool& negative) {
  std::string_view s = field;
  if (!s.empty() && (is_space(s.front()) || is_space(s.back()))) s = trim(s);
  negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Magnitudes up to 2^63 fit in unsigned arithmetic; 2^63 itself only when negative.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > limit without computing it, so v cannot wrap. With v =
    // 922337203685477580, a digit 8 passes and makes exactly 2^63, while a 9 lowers the quotient
    // to 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v == limit && !negative) return false;
  // Negated while unsigned: 2^63 maps to itself and converts to the lowest integer, where negating
  // it as signed would overflow.
  value = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

[[gnu::noinline]] bool parse_real_general(std::string_view field, double& value) {
  std::string_view s = field;
  if (!s.empty() && (is_space(s.front()) || is_space(s.back()))) s = trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only a digit or point may reach from_chars, which would itself take a second minus ("+-5") or
  // "nan".
  if (s.empty() || !(is_digit(s.front()) || s.front() == '.')) {
    // Infinity words are matched on the untrimmed field.
    if (equals_ignoring_case(field, "inf") || equals_ignoring_case(field, "+inf") ||
        equals_ignoring_case(field, "infinity") || equals_ignoring_case(field, "+infinity")) {
      value = std::numeric_limits<double>::infinity();
      return true;
    }
    if (equals_ignoring_case(field, "-inf") || equals_ignoring_case(field, "-infinity")) {
      value = -std::numeric_limits<double>::infinity();
      return true;
    }
    return false;
  }
  double v = 0;
  if (plain_decimal(s, v)) {
    value = negative ? -v : v;
    return true;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text refuses the field, as in "1.5x".
  if (end != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not say whether the value overflowed or underflowed;
    // strtod does. Only an overflow makes the field no number.
    std::string copy(s);
    v = std::strtod(copy.c_str(), nullptr);
    // "1e400" is refused here, while "1e-400" goes on as zero.
    if (std::isinf(v)) return false;
  } else if (ec != std::errc()) {
    return false;
  }
  value = negative ? -v : v;
  return true;
}

}  // namespace

bool parse_integer(std::string_view field, std::int64_t& value, bool& negative) {
  negative = !field.empty() && field.front() == '-';
  if (quick_integer(field.substr(negative), value)) {
    // At most 18 digits, so the negation cannot overflow.
    value = negative ? -value : value;
    return true;
  }
  return parse_integer_general(field, value, negative);
}

bool parse_real(std::string_view field, double& value) {
  return quick_real(field, value) || parse_real_general(field, value);
}

}  // namespace quenlay
