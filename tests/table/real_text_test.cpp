// The master file's text of a real: shortest digits, positional or scientific.
#include "table/real_text.h"
#include "support/real_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quenlay {
namespace {

// Checks the text that real_text gives for a double, first against a table of fixed cases and then
// against reference_form, which lays out the digits of std::to_chars by itself. Magnitudes from
// 1e-4 up to below 1e16 are written positionally and others scientifically, so both tests crowd
// values around those two bounds. The generator has a fixed seed, which makes a run repeatable
// with the same standard library.
constexpr double inf = std::numeric_limits<double>::infinity();

using test::real_text;

struct real_case {
  double value;
  const char* text;
};

TEST(FormatReal, ShortestDigitsPositionalOrScientific) {
  using limits = std::numeric_limits<double>;
  // Expected texts describe the double, not the literal: 144115188075855877.0 is stored as 2 to
  // the power 57, whose shortest digits are 1.4411518807585587e+17. nextafter gives the largest
  // double below 0.0001, the first value on the scientific side.
  const real_case cases[] = {
      {2.0, "2.0"},
      {5.0, "5.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {2.0 / 3.0, "0.6666666666666666"},
      {0.1 + 0.7, "0.7999999999999999"},
      {1000000000000000.5, "1000000000000000.5"},
      {1234567890123456.8, "1234567890123456.8"},
      {3e-4, "0.0003"},
      {0.0001 * 3, "0.00030000000000000003"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      // Positional from 1e-4 up to below 1e16.
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-0.0001, "-0.0001"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      // Scientific beyond: a point only with more digits, signed exponent of two or more digits.
      {std::nextafter(0.0001, 0.0), "9.999999999999999e-05"},
      {1e-05, "1e-05"},
      {-1e-07, "-1e-07"},
      {1.2345e-07, "1.2345e-07"},
      {1.2e-100, "1.2e-100"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1.5e16, "-1.5e+16"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1e23, "1e+23"},
      {8.41e21, "8.41e+21"},
      {0x1p63, "9.223372036854776e+18"},
      {144115188075855877.0, "1.4411518807585587e+17"},
      {0x1p-20, "9.5367431640625e-07"},
      {7e-10, "7e-10"},
      {1.5e-323, "1.5e-323"},
      {1e-323, "1e-323"},
      {2.2250738585072009e-308, "2.225073858507201e-308"},
      {limits::denorm_min(), "5e-324"},
      {-limits::min(), "-2.2250738585072014e-308"},
      {limits::max(), "1.7976931348623157e+308"},
      {limits::infinity(), "inf"},
      {-limits::infinity(), "-inf"},
      // A missing cell.
      {limits::quiet_NaN(), ""},
  };
  for (const real_case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(real_text(c.value), c.text);
  }
}

// The written form built from the standard library's shortest digits.
std::string reference_form(double v) {
  // Infinities have no exponent to split off below. NaN is not handled here, so callers must leave
  // it out.
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero is below 1e-4 and would otherwise come back in scientific form. As -0.0 equals 0, only
  // signbit can tell the two apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char sci[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. It
  // adds no terminating null, so the returned end bounds the string.
  char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  std::string s(sci, end);
  double magnitude = std::fabs(v);
  if (magnitude < 1e-4 || magnitude >= 1e16) return s;  // already d[.ddd]e±XX
  std::string sign = v < 0 ? "-" : "";
  std::size_t e = s.find('e');
  // stoi takes the sign as well: "-04" gives -4 and "+15" gives 15.
  int exponent = std::stoi(s.substr(e + 1));
  std::string digits;
  // Gathers the digits between the sign and the e without the point: -1.2345e-04 leaves "12345".
  for (char c : s.substr(sign.size(), e - sign.size())) {
    if (c != '.') digits += c;
  }
  // The exponent is -4 to -1 here, and one zero fewer than its size follows the point: 1.2345e-04
  // gives "0." + "000" + "12345".
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  // The exponent is 0 to 15 here, so 1 to 16 digits stand before the point. 100 has the single
  // digit "1" and whole 3, so two zeros and ".0" are added; 123456.789 has exponent 5 and is cut
  // after six digits.
  std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

TEST(FormatReal, MatchesShortestDigitsAcrossTheRange) {
  std::mt19937_64 random(20240611);
  std::vector<double> values;
  // Every bit pattern is as likely: all exponents, subnormals included.
  for (int i = 0; i < 200000; ++i) {
    double v = std::bit_cast<double>(random());
    // reference_form has no answer for NaN; the table above covers it.
    if (!std::isnan(v)) values.push_back(v);
  }
  // Short decimals, whole numbers and the neighbours of the layout bounds.
  std::uniform_int_distribution<std::int64_t> small(-999999, 999999);
  std::uniform_int_distribution<int> power(-30, 30);
  for (int i = 0; i < 50000; ++i) {
    values.push_back(static_cast<double>(small(random)) * std::pow(10.0, power(random)));
    // The random shift spreads the values over all bit lengths, where unshifted ones would nearly
    // all be huge. A shift of 0 can leave the top bit set, which the cast turns into a negative
    // number.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(random() >> (random() % 64))));
  }
  // Full-precision values at every place of the point.
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // Places -6 to 17 reach past both layout bounds, so each form and the change between them is met
  // with long digit strings.
  for (int place = -6; place <= 17; ++place) {
    for (int i = 0; i < 2000; ++i) {
      values.push_back(mantissa(random) * std::pow(10.0, place));
    }
  }
  for (double bound : {1e-4, 1e16, 1e15, 1e-5, 1.0, 0.1}) {
    double up = bound, down = bound;
    for (int i = 0; i < 50; ++i) {
      // The assignment moves up one double further on each turn, so the 50 nearest neighbours on
      // each side are tested.
      values.push_back(up = std::nextafter(up, inf));
      values.push_back(down = std::nextafter(down, 0.0));
    }
  }
  int failures = 0;
  for (double v : values) {
    std::string expected = reference_form(v);
    std::string written = real_text(v);
    // The counter rises only on a mismatch, because && stops before it otherwise. All mismatches
    // are counted but only the first 20 are printed.
    if (written != expected && ++failures <= 20) {
      ADD_FAILURE() << "value " << std::hexfloat << v << ": wrote " << written << ", expected "
                    << expected;
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace quenlay
