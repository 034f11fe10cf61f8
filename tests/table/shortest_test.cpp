// The shortest-digits conversion against the standard library's, which is
// exact but slow: the two must agree on every value.
#include "table/shortest.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace quenlay {
namespace {

// digits and exponent as the standard library gives them, e.g. {12345, -11}.
decimal reference(double v) {
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string s(buf, end);
  std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  int exponent = std::stoi(s.substr(e + 1));
  std::size_t dot = mantissa.find('.');
  if (dot != std::string::npos) {
    exponent -= static_cast<int>(mantissa.size() - dot - 1);
    mantissa.erase(dot, 1);
  }
  return {std::stoull(mantissa), exponent};
}

void expect_agrees(double v) {
  decimal got = shortest_decimal(v);
  decimal want = reference(v);
  ASSERT_TRUE(got.digits == want.digits && got.exponent == want.exponent)
      << "value " << std::hexfloat << v << ": got " << got.digits << "e" << got.exponent
      << ", want " << want.digits << "e" << want.exponent;
}

double from_bits(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

TEST(ShortestDecimal, AgreesOnEdgeValues) {
  const double edges[] = {
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      1.0,
      0.1,
      0.3,
      0.1 + 0.2,
      1e-5,
      1e16,
      1e23,
      5e-324,
      9007199254740992.0,
      9007199254740993.0,
      123456.789,
      2.5,
      1e300,
      1.7976931348623157e308,
      2.2250738585072014e-308,
      2.2250738585072009e-308,
      4.9406564584124654e-324,
  };
  for (double v : edges)
    expect_agrees(v);
  // Every power of two and of ten in range, where interval bounds are uneven.
  for (int e = -1074; e <= 1023; ++e)
    expect_agrees(std::ldexp(1.0, e));
  for (int e = -323; e <= 308; ++e) {
    expect_agrees(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
  }
}

TEST(ShortestDecimal, AgreesWhereOneProductIsOnItsEdge) {
  // Found by searching the scaled intervals: the value exactly and nearly
  // halfway between two multiples of 100, two whose remainder by 1000
  // equals the interval's width, an exact tie that the rounding of the half
  // width decides, one that needs the product's low half; then the
  // neighbours of 2^50, where that path ends.
  const double values[] = {
      0x1.00548p+0,          0x1.6e397d6c4b0c8p+0,  0x1.573a9cfd6720cp+0,  0x1.bedf00a0fc34ap+0,
      0x1.2e7cd06p+14,       0x1.bff0161c27e05p-32, 0x1.fffffffffffffp+49, 0x1p+50,
      0x1.0000000000001p+50,
  };
  for (double v : values)
    expect_agrees(v);
}

TEST(ShortestDecimal, AgreesOnRandomBitPatterns) {
  std::mt19937_64 random(20261218);
  for (int i = 0; i < 2'000'000; ++i) {
    double v = from_bits(random() & 0x7FFFFFFFFFFFFFFFULL);
    if (!std::isfinite(v) || v == 0) continue;
    expect_agrees(v);
  }
}

TEST(ShortestDecimal, AgreesOnShortDecimals) {
  // Values read from short decimals, as run files hold them, and their neighbours.
  std::mt19937_64 random(7);
  for (int i = 0; i < 1'000'000; ++i) {
    int digits = 1 + static_cast<int>(random() % 17);
    std::uint64_t m = random() % static_cast<std::uint64_t>(std::pow(10.0, digits));
    int exponent = static_cast<int>(random() % 40) - 25;
    double v = std::stod(std::to_string(m) + "e" + std::to_string(exponent));
    if (v == 0 || !std::isfinite(v)) continue;
    expect_agrees(v);
    expect_agrees(std::nextafter(v, 0.0));
    expect_agrees(std::nextafter(v, 1e308));
  }
}

}  // namespace
}  // namespace quenlay
