#include "table/field.h"

#include "table/pow5_128_table.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quenlay {

namespace {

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

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool is_missing_marker(std::string_view f) {
  switch (f.size()) {
    case 0:
      return true;
    case 2:
      return f == "NA";
    case 3:
      return f == "N/A" || f == "#NA" || f == "NaN" || f == "nan" || f == "n/a";
    case 4:
      return f == "<NA>" || f == "NULL" || f == "null" || f == "#N/A" || f == "-NaN" || f == "-nan";
    case 6:
      return f == "1.#IND";
    case 7:
      return f == "-1.#IND" || f == "1.#QNAN";
    case 8:
      return f == "-1.#QNAN" || f == "#N/A N/A";
    default:
      return false;
  }
}

bool parse_integer(std::string_view field, std::int64_t& value, bool& negative) {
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
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v == limit && !negative) return false;
  value = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

namespace {

__extension__ typedef unsigned __int128 uint128;

// w * 10^q to the nearest double by one or two 64x128-bit products with a
// normalised power of five (Eisel and Lemire's method); false in the rare
// case that the products cannot settle the rounding.
bool nearest_double(std::uint64_t w, int q, double& out) {
  if (w == 0 || q < detail::pow5_128_min_exponent) {
    out = 0;
    return true;
  }
  if (q > 308) {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  int lz = __builtin_clzll(w);
  w <<= lz;
  const std::uint64_t* power = detail::pow5_128[q - detail::pow5_128_min_exponent];
  uint128 first = static_cast<uint128>(w) * power[0];
  std::uint64_t high = static_cast<std::uint64_t>(first >> 64);
  std::uint64_t low = static_cast<std::uint64_t>(first);
  constexpr std::uint64_t precision_mask = 0x1FF;  // the bits below 55 of precision
  if ((high & precision_mask) == precision_mask) {
    std::uint64_t second_high =
        static_cast<std::uint64_t>((static_cast<uint128>(w) * power[1]) >> 64);
    low += second_high;
    if (second_high > low) ++high;
  }
  // Beyond these exponents an all-ones remainder may hide a carry.
  if (low == ~std::uint64_t{0} && (q < -27 || q > 55)) return false;

  int upper_bit = static_cast<int>(high >> 63);
  int shift = upper_bit + 9;
  std::uint64_t mantissa = high >> shift;
  int power2 = ((217706 * q) >> 16) + 63 + upper_bit - lz + 1023;
  if (power2 <= 0) {
    // Subnormal, or zero; an exact tie cannot arise this far from 1.
    if (-power2 + 1 >= 64) {
      out = 0;
      return true;
    }
    mantissa >>= -power2 + 1;
    mantissa += mantissa & 1;
    mantissa >>= 1;
    std::uint64_t exponent = mantissa < (std::uint64_t{1} << 52) ? 0 : 1;
    out = std::bit_cast<double>(mantissa | (exponent << 52));
    return true;
  }
  // Exactly halfway between two doubles: round to even. Only small powers
  // of five are exact enough to produce a tie.
  if (low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << shift) == high) {
    mantissa &= ~std::uint64_t{1};
  }
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (std::uint64_t{2} << 52)) {
    mantissa = std::uint64_t{1} << 52;
    ++power2;
  }
  mantissa &= ~(std::uint64_t{1} << 52);
  if (power2 >= 0x7FF) {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  out = std::bit_cast<double>(mantissa | (static_cast<std::uint64_t>(power2) << 52));
  return true;
}

constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

enum class conversion { done, not_a_number, undecided };

// An unsigned decimal (digits, optional point and fraction, optional
// exponent) to the nearest double. Infinity when it overflows counts as no
// number. Undecided when it has more than 19 significant digits or the
// fast method cannot settle it.
conversion convert_decimal(std::string_view s, double& out) {
  const char* p = s.data();
  const char* end = p + s.size();
  std::uint64_t w = 0;
  int digits = 0;  // significant digits kept in w
  int scale = 0;   // power of ten that w is short of
  bool any_digit = false;
  bool too_many = false;
  for (; p < end && is_digit(*p); ++p) {
    any_digit = true;
    if (digits < 19) {
      w = w * 10 + static_cast<std::uint64_t>(*p - '0');
      digits += w != 0;
    } else {
      too_many = true;
      ++scale;
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_digit(*p); ++p) {
      any_digit = true;
      if (digits < 19) {
        w = w * 10 + static_cast<std::uint64_t>(*p - '0');
        digits += w != 0;
        --scale;
      } else {
        too_many = true;
      }
    }
  }
  if (!any_digit) return conversion::not_a_number;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return conversion::not_a_number;
    int exponent = 0;
    for (; p < end && is_digit(*p); ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    scale += negative ? -exponent : exponent;
  }
  if (p != end) return conversion::not_a_number;
  if (too_many) return conversion::undecided;
  // Small enough to be exact as doubles: one correctly rounded operation.
  if (w <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    double m = static_cast<double>(w);
    out = scale >= 0 ? m * exact_powers_of_ten[scale] : m / exact_powers_of_ten[-scale];
    return conversion::done;
  }
  if (!nearest_double(w, scale, out)) return conversion::undecided;
  return std::isinf(out) ? conversion::not_a_number : conversion::done;
}

// The exact conversion for what convert_decimal leaves undecided.
bool convert_slowly(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (end != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not say whether the value overflowed or underflowed;
    // strtod does. Only an overflow makes the field no number.
    std::string copy(s);
    out = std::strtod(copy.c_str(), nullptr);
    return !std::isinf(out);
  }
  return ec == std::errc();
}

}  // namespace

bool parse_real(std::string_view field, double& value) {
  std::string_view s = field;
  if (!s.empty() && (is_space(s.front()) || is_space(s.back()))) s = trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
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
  switch (convert_decimal(s, v)) {
    case conversion::not_a_number:
      return false;
    case conversion::done:
      break;
    case conversion::undecided:
      if (!convert_slowly(s, v)) return false;
      break;
  }
  value = negative ? -v : v;
  return true;
}

bool parse_boolean(std::string_view field, bool& value) {
  if (equals_ignoring_case(field, "true")) {
    value = true;
    return true;
  }
  if (equals_ignoring_case(field, "false")) {
    value = false;
    return true;
  }
  return false;
}

void column_builder::reserve(std::size_t rows) {
  // Only the storage of the kind that the column starts as is reserved.
  integers_.reserve(rows);
}

void column_builder::add_missing() {
  ++rows_;
  has_missing_ = true;
  switch (state_) {
    case state::empty:
    case state::late_text:
      break;
    case state::integer:
      // An integer column with a missing cell is real.
      integers_to_reals();
      reals_.push_back(missing_real);
      break;
    case state::real:
      reals_.push_back(missing_real);
      break;
    case state::boolean:
      booleans_.push_back(missing_boolean);
      break;
    case state::text:
      texts_.push_missing();
      break;
  }
}

void column_builder::add(std::string_view field) {
  if (is_missing_marker(field)) {
    add_missing();
    return;
  }
  switch (state_) {
    case state::empty:
      start(field);
      break;
    case state::integer: {
      std::int64_t i;
      bool negative;
      if (parse_integer(field, i, negative)) {
        if (negative && i == 0) negative_zeros_.push_back(integers_.size());
        integers_.push_back(i);
        break;
      }
      double d;
      if (parse_real(field, d)) {
        integers_to_reals();
        reals_.push_back(d);
        break;
      }
      give_up_typing();
      break;
    }
    case state::real: {
      double d;
      if (parse_real(field, d)) {
        reals_.push_back(d);
      } else {
        give_up_typing();
      }
      break;
    }
    case state::boolean: {
      bool b;
      if (parse_boolean(field, b)) {
        booleans_.push_back(b ? 1 : 0);
      } else {
        give_up_typing();
      }
      break;
    }
    case state::text:
      texts_.push(field);
      break;
    case state::late_text:
      break;
  }
  ++rows_;
}

// The first present field decides the kind to try; earlier rows were all missing.
void column_builder::start(std::string_view field) {
  std::int64_t i;
  bool negative;
  double d;
  bool b;
  if (rows_ == 0 && parse_integer(field, i, negative)) {
    state_ = state::integer;
    if (negative && i == 0) negative_zeros_.push_back(0);
    integers_.push_back(i);
  } else if (parse_real(field, d)) {
    state_ = state::real;
    reals_.reserve(integers_.capacity());
    reals_.assign(rows_, missing_real);
    reals_.push_back(d);
  } else if (parse_boolean(field, b)) {
    state_ = state::boolean;
    booleans_.assign(rows_, missing_boolean);
    booleans_.push_back(b ? 1 : 0);
  } else {
    state_ = state::text;
    for (std::size_t r = 0; r < rows_; ++r)
      texts_.push_missing();
    texts_.push(field);
  }
  if (state_ != state::integer) integers_ = {};
}

void column_builder::integers_to_reals() {
  state_ = state::real;
  reals_.reserve(integers_.capacity());
  for (std::int64_t v : integers_)
    reals_.push_back(static_cast<double>(v));
  // Read as a real, "-0" is negative zero.
  for (std::size_t r : negative_zeros_)
    reals_[r] = -0.0;
  integers_ = {};
  negative_zeros_ = {};
}

void column_builder::give_up_typing() {
  state_ = state::late_text;
  integers_ = {};
  negative_zeros_ = {};
  reals_ = {};
  booleans_ = {};
}

void column_builder::restart_as_text() {
  *this = column_builder();
  state_ = state::text;
}

column column_builder::finish(std::string name) {
  switch (state_) {
    case state::empty:
      return column::of_reals(std::move(name), std::vector<double>(rows_, missing_real));
    case state::integer:
      return column::of_integers(std::move(name), std::move(integers_));
    case state::real:
      return column::of_reals(std::move(name), std::move(reals_));
    case state::boolean: {
      column c = column::of_booleans(std::move(name), std::move(booleans_));
      return c;
    }
    case state::text:
    case state::late_text:
      break;
  }
  return column::of_texts(std::move(name), std::move(texts_));
}

}  // namespace quenlay
