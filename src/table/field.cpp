#include "table/field.h"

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
