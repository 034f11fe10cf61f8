// The number readers against the C library, and the real writer against
// std::to_chars.
//
// The whole input is one field. parse_integer must take it exactly when it
// is white space, a sign, decimal digits and white space, within the 64-bit
// range, with strtoll's value. parse_real must take it exactly when it is an
// infinity word (any case, nothing around) or white space, a sign, digits
// with at most one point and at least one digit, an optional exponent and
// white space, unless it is beyond the range of a real, with strtod's value
// to the bit. Every 8 bytes of the input are also the bits of a double,
// which format_real must write as the shortest digits that read back to it
// (std::to_chars' digits), laid out positionally from 1e-4 to below 1e16
// and in scientific form elsewhere; shortest_decimal must give those digits.
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "checks.h"
#include "table/field.h"
#include "table/number.h"
#include "table/real_text.h"
#include "table/shortest.h"

namespace quenlay::fuzz {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

std::size_t skip_digits(std::string_view s, std::size_t at) {
  while (at < s.size() && is_digit(s[at]))
    ++at;
  return at;
}

std::size_t skip_sign(std::string_view s, std::size_t at) {
  return at < s.size() && (s[at] == '+' || s[at] == '-') ? at + 1 : at;
}

// A sign and one digit or more.
bool integer_form(std::string_view s) {
  std::size_t digits = skip_sign(s, 0);
  return digits < s.size() && skip_digits(s, digits) == s.size();
}

// A sign, digits with at most one point and at least one digit, then
// optionally e or E, a sign and one digit or more.
bool decimal_form(std::string_view s) {
  std::size_t at = skip_sign(s, 0);
  std::size_t whole_end = skip_digits(s, at);
  std::size_t digits = whole_end - at;
  at = whole_end;
  if (at < s.size() && s[at] == '.') {
    std::size_t fraction_end = skip_digits(s, at + 1);
    digits += fraction_end - (at + 1);
    at = fraction_end;
  }
  if (digits == 0) return false;
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    std::size_t exponent = skip_sign(s, at + 1);
    at = skip_digits(s, exponent);
    if (at == exponent) return false;
  }
  return at == s.size();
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

std::string show(std::string_view field) {
  std::string s = "[";
  for (unsigned char c : field) {
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s + "]";
}

std::string bits_of(double v) {
  char buf[64];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::hex);
  return std::string(buf, r.ptr);
}

void check_integer(std::string_view field) {
  std::int64_t value = 0;
  bool negative = false;
  bool ok = parse_integer(field, value, negative);
  std::string_view t = trim(field);
  bool want_ok = false;
  long long want = 0;
  if (integer_form(t)) {
    std::string copy(t);
    char* end = nullptr;
    errno = 0;
    want = std::strtoll(copy.c_str(), &end, 10);
    if (end != copy.c_str() + copy.size()) fail("strtoll stops early in " + show(field));
    want_ok = errno != ERANGE;
  }
  if (ok != want_ok) {
    fail("parse_integer " + std::string(ok ? "takes " : "refuses ") + show(field));
  }
  if (!ok) return;
  if (value != want) {
    fail("parse_integer reads " + show(field) + " as " + std::to_string(value) + ", not " +
         std::to_string(want));
  }
  if (negative != (t.front() == '-')) fail("parse_integer's sign is wrong for " + show(field));
}

void check_real(std::string_view field) {
  double value = 0;
  bool ok = parse_real(field, value);
  bool want_ok = false;
  double want = 0;
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(field, "inf") || equals_ignoring_case(field, "+inf") ||
      equals_ignoring_case(field, "infinity") || equals_ignoring_case(field, "+infinity")) {
    want_ok = true;
    want = inf;
  } else if (equals_ignoring_case(field, "-inf") || equals_ignoring_case(field, "-infinity")) {
    want_ok = true;
    want = -inf;
  } else if (std::string_view t = trim(field); decimal_form(t)) {
    std::string copy(t);
    char* end = nullptr;
    want = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) fail("strtod stops early in " + show(field));
    // Beyond the range is no number; below it, zero or a subnormal is one.
    want_ok = !std::isinf(want);
  }
  if (ok != want_ok) fail("parse_real " + std::string(ok ? "takes " : "refuses ") + show(field));
  if (ok && std::bit_cast<std::uint64_t>(value) != std::bit_cast<std::uint64_t>(want)) {
    fail("parse_real reads " + show(field) + " as " + bits_of(value) + ", not " + bits_of(want));
  }
}

void check_boolean(std::string_view field) {
  bool value = false;
  bool ok = parse_boolean(field, value);
  bool is_true = equals_ignoring_case(field, "true");
  bool is_false = equals_ignoring_case(field, "false");
  if (ok != (is_true || is_false) || (ok && value != is_true)) {
    fail("parse_boolean is wrong on " + show(field));
  }
  if (is_missing_marker(field) && field.size() > longest_missing_marker) {
    fail("a marker longer than longest_missing_marker: " + show(field));
  }
}

// The master's form of a finite nonzero value whose shortest digits are
// `digits` with the first of them at 10^point.
std::string master_form(bool negative, const std::string& digits, int point) {
  std::string s = negative ? "-" : "";
  auto k = static_cast<int>(digits.size());
  if (point < -4 || point >= 16) {
    s += digits[0];
    if (k > 1) s += "." + digits.substr(1);
    int e = point < 0 ? -point : point;
    s += point < 0 ? "e-" : "e+";
    if (e < 10) s += '0';
    return s + std::to_string(e);
  }
  if (point >= k - 1)
    return s + digits + std::string(static_cast<std::size_t>(point - k + 1), '0') + ".0";
  if (point >= 0) {
    auto whole = static_cast<std::size_t>(point + 1);
    return s + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  return s + "0." + std::string(static_cast<std::size_t>(-point - 1), '0') + digits;
}

// What format_real must write for `v`, from std::to_chars' shortest digits.
std::string expected_real(double v) {
  if (std::isnan(v)) return "";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = text.find('e');
  std::string digits(1, text[0]);
  if (e > 1) digits += text.substr(2, e - 2);  // after "d."
  int point = std::stoi(std::string(text.substr(e + 1)));
  return master_form(std::signbit(v), digits, point);
}

// shortest_decimal gives the same digits, without trailing zeros.
void check_shortest_decimal(double v) {
  if (!std::isfinite(v) || v == 0) return;
  double magnitude = std::fabs(v);
  quenlay::decimal d = quenlay::shortest_decimal(magnitude);
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = text.find('e');
  std::string digits(1, text[0]);
  if (e > 1) digits += text.substr(2, e - 2);
  int exponent = std::stoi(std::string(text.substr(e + 1))) - static_cast<int>(digits.size()) + 1;
  if (std::to_string(d.digits) != digits || d.exponent != exponent) {
    fail("shortest_decimal gives " + std::to_string(d.digits) + "e" + std::to_string(d.exponent) +
         " for " + bits_of(v) + ", not " + digits + "e" + std::to_string(exponent));
  }
}

void check_format(double v) {
  // Exactly the room that the writer asks for, so that a store past it is
  // caught.
  std::unique_ptr<char[]> room(new char[max_real_chars]);
  char* end = format_real(room.get(), v);
  std::string_view got(room.get(), static_cast<std::size_t>(end - room.get()));
  check_shortest_decimal(v);
  std::string want = expected_real(v);
  if (got != want) fail("format_real writes " + bits_of(v) + " as " + show(got) + ", not " + want);
  if (got.size() > 24) fail("format_real writes more than 24 bytes for " + bits_of(v));
  if (std::isfinite(v)) {
    // Reads back to the same bits: "-0.0" included.
    double back = std::strtod(std::string(got).c_str(), nullptr);
    if (std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(v)) {
      fail("format_real's " + show(got) + " does not read back to " + bits_of(v));
    }
  }
}

// The first pass's checks of form say yes exactly where the quick readers
// read the field.
void check_quick_forms(std::string_view field) {
  double d;
  std::int64_t i;
  if (is_quick_real(field) != quick_real(field, d)) {
    fail("is_quick_real and quick_real disagree on " + show(field));
  }
  if (is_quick_integer(field) != quick_integer(field, i)) {
    fail("is_quick_integer and quick_integer disagree on " + show(field));
  }
}

}  // namespace
}  // namespace quenlay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlay::fuzz;
  std::string_view field = as_text(data, size);
  check_quick_forms(field);
  check_integer(field);
  check_real(field);
  check_boolean(field);
  double parsed;
  if (quenlay::parse_real(field, parsed)) check_format(parsed);
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint64_t bits;
    std::memcpy(&bits, data + at, sizeof bits);
    double v = std::bit_cast<double>(bits);
    check_format(v);
    // The neighbours, which share most digits but not the interval's ends.
    check_format(std::nextafter(v, std::numeric_limits<double>::infinity()));
    check_format(std::nextafter(v, -std::numeric_limits<double>::infinity()));
  }
  return 0;
}
