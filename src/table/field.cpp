#include "table/field.h"

#include <emmintrin.h>

#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "table/pow5_table.h"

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

__extension__ typedef unsigned __int128 uint128;

// Words of characters are read with the first character in the lowest byte.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t repeat(std::uint8_t byte) {
  return 0x0101010101010101ULL * byte;
}

// Whether all eight bytes are decimal digits: adding 0x46 sets the top bit
// of a byte above '9', subtracting '0' that of a byte below '0'. Carries and
// borrows between bytes start only at such a byte, so they never hide one.
bool all_digits(std::uint64_t bytes) {
  return (((bytes + repeat(0x46)) | (bytes - repeat(0x30))) & repeat(0x80)) == 0;
}

// The value of eight digits, the first in the lowest byte: pairs, then
// quadruples, are combined in the lanes of one word (a pair is at most 99,
// a quadruple at most 9999, so no lane reaches the next).
std::uint64_t eight_digits_value(std::uint64_t bytes) {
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
bool sixteen_digits_value(const char* p, std::uint64_t& value) {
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

constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// w * 10^q to the nearest double, for 2^53 < w < 10^19 and -19 <= q <= 0
// (all that plain_decimal leaves), through one or two 128-bit products with
// a power of five rounded up. For these q the product is always close enough
// to call, and the result is never subnormal.
[[gnu::always_inline]] inline double scaled_to_double(std::uint64_t w, int q) {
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

constexpr std::uint64_t small_powers_of_ten[] = {1,     10,     100,     1000,
                                                 10000, 100000, 1000000, 10000000};

// A field of digits with at most one point and no exponent ("12.5", "0.25",
// "7", ".5"), 19 digits at most in all (zeros in front included), read
// without the general conversion; false sends the field there instead.
[[gnu::always_inline]] inline bool plain_decimal(std::string_view s, double& value) {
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

namespace {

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
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v == limit && !negative) return false;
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
  if (end != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not say whether the value overflowed or underflowed;
    // strtod does. Only an overflow makes the field no number.
    std::string copy(s);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
  } else if (ec != std::errc()) {
    return false;
  }
  value = negative ? -v : v;
  return true;
}

// Up to 18 digits, the usual integer, cannot overflow: read here, without
// the general path.
bool quick_integer(std::string_view s, std::int64_t& value) {
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// Most real fields are a plain decimal with at most a minus: read here,
// leaving spaces, signs, exponents and words to the general path.
[[gnu::always_inline]] inline bool quick_real(std::string_view field, double& value) {
  bool negative = !field.empty() && field.front() == '-';
  double v;
  if (!plain_decimal(field.substr(negative), v)) return false;
  value = negative ? -v : v;
  return true;
}

// Whether a field's size is that of some missing-value marker: 0, 2, 3, 4,
// 6, 7 or 8 (bits of 0x1DD).
bool could_be_missing(std::size_t size) {
  static_assert(longest_missing_marker == 8);
  return size <= longest_missing_marker && ((0x1DDu >> size) & 1) != 0;
}

}  // namespace

bool parse_integer(std::string_view field, std::int64_t& value, bool& negative) {
  negative = !field.empty() && field.front() == '-';
  if (quick_integer(field.substr(negative), value)) {
    value = negative ? -value : value;
    return true;
  }
  return parse_integer_general(field, value, negative);
}

bool parse_real(std::string_view field, double& value) {
  return quick_real(field, value) || parse_real_general(field, value);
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
  // integers_ holds the reservation: the kind the column settles on takes
  // its size from integers_' capacity.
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
      integers_to_reals(false);
      reals_.push_back(missing_real);
      break;
    case state::whole_reals:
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

void column_builder::feed(std::span<const std::string_view> fields,
                          std::span<const target> targets) {
  for (const target& t : targets) {
    if (t.field < fields.size()) {
      t.builder->add_inline(fields[t.field]);
    } else {
      t.builder->add_missing();
    }
  }
}

void column_builder::add(std::string_view field) {
  add_inline(field);
}

inline void column_builder::add_inline(std::string_view field) {
  if (could_be_missing(field.size()) && is_missing_marker(field)) {
    add_missing();
    return;
  }
  // First the usual cell: a plain number of the column's kind.
  if (state_ == state::real) {
    double d;
    if (quick_real(field, d)) {
      reals_.push_back(d);
      ++rows_;
      return;
    }
  } else if (state_ == state::integer) {
    std::int64_t i;
    if (quick_integer(field, i)) {
      integers_.push_back(i);
      ++rows_;
      return;
    }
  } else if (state_ == state::text) {
    texts_.push(field);
    ++rows_;
    return;
  } else if (state_ == state::whole_reals) {
    std::int64_t i;
    if (quick_integer(field, i)) {
      reals_.push_back(static_cast<double>(i));
      ++rows_;
      return;
    }
  }
  add_present(field);
}

void column_builder::add_present(std::string_view field) {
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
        integers_to_reals(true);
        reals_.push_back(d);
        break;
      }
      give_up_typing();
      break;
    }
    case state::whole_reals: {
      std::int64_t i;
      bool negative;
      if (parse_integer(field, i, negative)) {
        if (negative && i == 0) negative_zeros_.push_back(reals_.size());
        reals_.push_back(static_cast<double>(i));
        break;
      }
      double d;
      if (parse_real(field, d)) {
        whole_reals_to_reals();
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
  if (parse_integer(field, i, negative)) {
    if (negative && i == 0) negative_zeros_.push_back(rows_);
    if (rows_ == 0) {
      state_ = state::integer;
      integers_.push_back(i);
    } else {
      // Integers after missing cells are held as reals from the start.
      state_ = state::whole_reals;
      reals_.reserve(integers_.capacity());
      reals_.assign(rows_, missing_real);
      reals_.push_back(static_cast<double>(i));
    }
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
    texts_.reserve(integers_.capacity());
    for (std::size_t r = 0; r < rows_; ++r)
      texts_.push_missing();
    texts_.push(field);
  }
  if (state_ != state::integer) integers_ = {};
}

void column_builder::integers_to_reals(bool by_own_field) {
  state_ = state::whole_reals;
  reals_.reserve(integers_.capacity());
  for (std::int64_t v : integers_)
    reals_.push_back(static_cast<double>(v));
  integers_ = {};
  if (by_own_field) whole_reals_to_reals();
}

void column_builder::whole_reals_to_reals() {
  state_ = state::real;
  // In a column that is real by its own fields, "-0" is negative zero.
  for (std::size_t r : negative_zeros_)
    reals_[r] = -0.0;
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
    case state::whole_reals:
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
