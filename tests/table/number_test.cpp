// The text of numbers in fields: integers and decimal reals.
#include "table/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quenlay {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// The fields value and negative count only where ok is true. The sign is kept apart from the value
// because "-0" gives the integer 0, which cannot carry a sign of its own.
struct integer_case {
  std::string field;
  bool ok;
  std::int64_t value = 0;
  bool negative = false;
};

TEST(ParseInteger, SignsSpacesAndLimits) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The two limits differ by one: 9223372036854775808 is refused as a positive number but read
  // after a minus sign. Leading zeros do not count towards the limit, so a field of more than 19
  // digits can still be read.
  const integer_case cases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"007", true, 7},
      {"+5", true, 5},
      {"-5", true, -5, true},
      {"+0", true, 0},
      {"-0", true, 0, true},
      {" 12 ", true, 12},
      {"\t\v\f\r\n12\n\r\f\v\t", true, 12},
      {" -3", true, -3, true},
      {"9223372036854775807", true, max},
      {"+9223372036854775807", true, max},
      {"-9223372036854775808", true, min, true},
      {"000009223372036854775807", true, max},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"18446744073709551615", false},
      {"18446744073709551616", false},  // 2^64: wraps to 0 if unchecked
      {"99999999999999999999", false},
      {"", false},
      {" ", false},
      {"+", false},
      {"-", false},
      {"+-1", false},
      {"--1", false},
      {"- 1", false},
      {"1 2", false},
      {"1.0", false},
      {"1.", false},
      {"1e3", false},
      {"0x10", false},
      {"12a", false},
      {"1,000", false},
      {"\xC2\xA0"
       "1",
       false},  // no-break space is no white space here
  };
  for (const integer_case& c : cases) {
    SCOPED_TRACE("field [" + c.field + "]");
    // The odd starting value makes a reader that returns true without storing anything fail the
    // comparison below. After a refused field neither output is looked at.
    std::int64_t value = 12345;
    bool negative = false;
    ASSERT_EQ(parse_integer(c.field, value, negative), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(negative, c.negative);
  }
}

struct real_case {
  std::string field;
  bool ok;
  double value = 0;
};

// The array is taken by reference so that its length is deduced from the argument. EXPECT_EQ
// compares the doubles exactly, with no tolerance, but takes 0.0 and -0.0 as equal; signs of zero
// need their own test. A failed ASSERT_EQ leaves this function at the first wrong case.
template <std::size_t n>
void expect_reals(const real_case (&cases)[n]) {
  for (const real_case& c : cases) {
    SCOPED_TRACE("field [" + c.field + "]");
    double value = 12345;
    ASSERT_EQ(parse_real(c.field, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(ParseReal, DecimalForms) {
  // 9007199254740993 is 2^53 + 1, halfway between the doubles ending in 992 and 994, and the tie
  // goes to 992; a single 1 far behind the point tips it to 994. Digits and exponent have to be
  // weighed together: 1 with 400 zeros would overflow alone, but e-400 brings it back to 1.0, and
  // 10^-401 times 10^400 is 0.1.
  const real_case cases[] = {
      {"1.5", true, 1.5},
      {"1.", true, 1.0},
      {".5", true, 0.5},
      {"-.5", true, -0.5},
      {"+.5", true, 0.5},
      {"007", true, 7.0},
      {"1e5", true, 1e5},
      {"1E+05", true, 1e5},
      {"2.5e-3", true, 0.0025},
      {".5e1", true, 5.0},
      {"5.e-1", true, 0.5},
      {" 1.5 ", true, 1.5},
      {"\v\f1.5\r\n", true, 1.5},
      {"0.1", true, 0.1},
      // Nearest real, ties to even.
      {"9007199254740993", true, 9007199254740992.0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"1.7976931348623157e308", true, std::numeric_limits<double>::max()},
      {"5e-324", true, std::numeric_limits<double>::denorm_min()},
      {"2.2250738585072011e-308", true, 2.2250738585072011e-308},
      {"9223372036854775808", true, 9223372036854775808.0},
      // Just above a halfway point, known only from the last digit.
      {"9007199254740993.0000000000000000000001", true, 9007199254740994.0},
      {"2.2250738585072012e-308", true, 2.2250738585072014e-308},
      {std::string("1") + std::string(400, '0') + "e-400", true, 1.0},
      {"0." + std::string(400, '0') + "1e400", true, 0.1},
      {"0e99999", true, 0.0},
      {"1e99999999999999999999", false},
      {".", false},
      {"-.", false},
      {"", false},
      {" ", false},
      {"e5", false},
      {".e5", false},
      {"1e", false},
      {"1e+", false},
      {"1e5.0", false},
      {"1.5.2", false},
      {"1,5", false},
      {"1 .5", false},
      {"--1", false},
      {"+-1", false},
      {"0x1p3", false},
      {"1d5", false},
      {"nan", false},
      {"NAN", false},
      // Beyond the range of a real: no number, however close.
      {"1e400", false},
      {"-1e400", false},
      {"1.7976931348623159e308", false},
  };
  expect_reals(cases);
}

// Plain decimals are read by exact fast paths; the library's conversion,
// correctly rounded, must give the same bits on every one of them: short and
// full-precision prints, digit strings of every length around 19
// significant digits, halfway integers and values near the subnormals.
TEST(ParseReal, PlainDecimalsAgreeWithTheLibrary) {
  // The fixed seed gives the same fields on each run, so a failure can be reproduced.
  std::mt19937_64 random(20261218);
  std::vector<std::string> fields;
  std::uniform_real_distribution<double> log_magnitude(-6, 18);
  char buffer[64];
  for (int i = 0; i < 300000; ++i) {
    double v = std::pow(10.0, log_magnitude(random));
    // Seventeen significant digits are enough to tell any double from its neighbours; fifteen and
    // sixteen may round to another one. The g format turns to an exponent for small values and for
    // those too large for the precision, so exponent forms are mixed in.
    for (int precision : {15, 16, 17}) {
      int n = std::snprintf(buffer, sizeof buffer, "%.*g", precision, v);
      fields.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    // Without a precision, to_chars writes the shortest digits that read back as v, here with no
    // exponent. It adds no terminating zero, so the returned end pointer bounds the string.
    fields.emplace_back(
        buffer, std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed).ptr);
  }
  // Up to 22 digits on either side of the point go well past 19, the longest digit string that
  // always fits an unsigned 64-bit integer.
  std::uniform_int_distribution<int> length(0, 22);
  for (int i = 0; i < 300000; ++i) {
    // Up to seven leading zeros, and below up to eleven zeros after the point, make the text
    // longer without always adding significant digits, so a count of characters and a count of
    // significant digits come apart.
    std::string field(static_cast<std::size_t>(length(random) % 8), '0');
    for (int n = length(random); n > 0; --n)
      field += static_cast<char>('0' + random() % 10);
    field += '.';
    if (random() % 2) field += std::string(random() % 12, '0');
    for (int n = length(random); n > 0; --n)
      field += static_cast<char>('0' + random() % 10);
    if (field != ".") fields.push_back(field);
  }
  // From 2^53 to 2^54 doubles lie 2 apart, so 2^53 plus an odd number is halfway between two. From
  // 2^54 they lie 4 apart, and 2^54 + 2 * odd is halfway again.
  for (std::uint64_t odd = 1; odd < 4000; odd += 2) {
    std::string whole = std::to_string((std::uint64_t{1} << 53) + odd);
    fields.push_back(whole);
    fields.push_back(whole + ".0");
    fields.push_back(std::to_string((std::uint64_t{1} << 54) + 2 * odd));
  }
  // Values exactly halfway between two doubles, m * 2^shift / 2^j for an odd
  // 54-bit m, written out exactly (up to four digits after the point), with
  // their neighbours in the last digit and a zero after: ties go to even.
  for (int i = 0; i < 2000; ++i) {
    // The shift leaves 53 random bits; bit 53 is then set to make the length exactly 54 bits, and
    // bit 0 to make the number odd. A double holds 53 bits, so such a number falls exactly between
    // two of them.
    std::uint64_t m = (std::uint64_t{1} << 53) | (random() >> 11) | 1;
    for (int shift = 0; shift <= 10; ++shift) {
      for (int j = 1; j <= 4; ++j) {
        // With a shift of at most 10, the 54 bits still fit into 64 and none is lost.
        std::uint64_t scaled = m << shift;
        std::string field = std::to_string(scaled >> j);
        // The value is m * 2^(shift - j), so a fraction is left only where j exceeds shift, and it
        // needs exactly j - shift decimal places.
        if (int places = j - shift; places > 0) {
          // The low j bits are the fraction, and their lowest shift bits are zero and dropped.
          // Multiplying by 5 once per place turns sixteenths into ten-thousandths: with shift 0
          // and j 4, a fraction of 1 becomes 625, padded to ".0625". Without the padding it would
          // read as .625.
          std::uint64_t fraction = (scaled & ((std::uint64_t{1} << j) - 1)) >> shift;
          for (int k = 0; k < places; ++k)
            fraction *= 5;
          std::string digits = std::to_string(fraction);
          field +=
              "." + std::string(static_cast<std::size_t>(places) - digits.size(), '0') + digits;
        }
        fields.push_back(field);
        fields.push_back(field + (field.find('.') == std::string::npos ? ".0" : "0"));
        for (char step : {-1, 1}) {
          std::string near = field;
          char& last = near.back();
          // A step that would leave the digits 0 to 9 is not taken; the halfway field is then
          // simply added again.
          if (last + step >= '0' && last + step <= '9') last = static_cast<char>(last + step);
          fields.push_back(near);
        }
      }
    }
  }
  // With 307 zeros the first field is 2.2250738585072e-308, just under the smallest normal double;
  // with 323 zeros the second is 5e-324, the smallest subnormal. Longer runs of zeros underflow
  // and are skipped in the comparison.
  for (int zeros = 300; zeros < 330; ++zeros) {
    fields.push_back("0." + std::string(static_cast<std::size_t>(zeros), '0') + "22250738585072");
    fields.push_back("0." + std::string(static_cast<std::size_t>(zeros), '0') + "5");
  }
  // Any byte at any place among the digits after the point: the fast path
  // must take a field as a number exactly when the library does.
  for (int byte = 0; byte < 256; ++byte) {
    for (std::string digits :
         {"1.5555555555555", "12.5555", "0.55", "2.5555555555555555", "0.55555555555555555"}) {
      // The place starts at 0, so the digit before the point and the point itself are replaced
      // too: "0.55" alone gives 4 * 256 = 1024 fields.
      for (std::size_t place = 0; place < digits.size(); ++place) {
        std::string field = digits;
        field[place] = static_cast<char>(byte);
        fields.push_back(field);
      }
    }
  }
  for (const char* field : {"192.168.100.200", "10.20.30.40", "1.2.3.4.5.6", "1.2024-01-02",
                            "0.1234567/", "3.1415926*", "1.0000000,"}) {
    fields.push_back(field);
  }
  int failures = 0;
  for (const std::string& field : fields) {
    // A sign in front is read here; the library reads what follows it, if
    // that starts like a number.
    std::string_view body = field;
    bool negative = !body.empty() && body.front() == '-';
    // from_chars takes a minus sign but no plus, so either sign is removed first and the minus is
    // put back on the result.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    double want = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), want);
    // Underflow to zero is a number here, unlike for the library.
    if (ec == std::errc::result_out_of_range) continue;
    // from_chars stops at the first character it cannot use, so "1.2.3" counts as a number only if
    // the end is checked as well. The test of the first character refuses a second sign, as in
    // "--5", and the words inf and nan. An empty body has already failed on ec, which keeps
    // front() from being called on it.
    bool number = ec == std::errc() && end == body.data() + body.size() &&
                  (std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.');
    if (negative) want = -want;
    // Spaces at either end are trimmed here, not by the library.
    if (!field.empty() && (std::isspace(static_cast<unsigned char>(field.front())) ||
                           std::isspace(static_cast<unsigned char>(field.back())))) {
      continue;
    }
    double got = -1;
    bool ok = parse_real(field, got);
    // Bits are compared because == would let 0.0 pass for -0.0.
    bool same = ok == number &&
                (!ok || std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want));
    // The counter rises only on a mismatch. The first 20 are printed and the rest merely counted,
    // so one broken path does not flood the log; the final check still fails on the total.
    if (!same && ++failures <= 20) {
      ADD_FAILURE() << std::hexfloat << "field [" << field
                    << "]: " << (ok ? "read " + std::to_string(got) : std::string("not read"))
                    << "; the library: "
                    << (number ? "reads " + std::to_string(want) : std::string("does not read"));
    }
  }
  EXPECT_EQ(failures, 0);
}

// The first pass over a streamed run only asks whether the quick readers
// read a field: the answer must be theirs.
TEST(QuickForms, AgreeWithTheQuickReaders) {
  const char* fields[] = {"0",
                          "7",
                          "-7",
                          "+7",
                          "007",
                          "12.5",
                          "-0.25",
                          ".5",
                          "5.",
                          "-.5",
                          "-",
                          ".",
                          "",
                          "1e5",
                          "1.2.3",
                          "--5",
                          " 5",
                          "5 ",
                          "1,5",
                          "0.50386889503630883",
                          "-0.50386889503630883",
                          "12345678901234567890",
                          "1234567890123456789",
                          "123456789012345678",
                          "1234567890.123456789",
                          "1234567890.1234567890",
                          "9.",
                          "abc",
                          "nan"};
  for (const char* f : fields) {
    SCOPED_TRACE(f);
    // Both outputs may stay unset when a field is refused, so only the returned answers are
    // compared.
    double d;
    std::int64_t i;
    EXPECT_EQ(is_quick_real(f), quick_real(f, d));
    EXPECT_EQ(is_quick_integer(f), quick_integer(f, i));
  }
  std::mt19937 random(3);
  const std::string alphabet = "0123456789.-+e ";
  for (int n = 0; n < 20000; ++n) {
    // The zeros only set the length, 0 to 24; the loop overwrites each of them. Two thirds of the
    // alphabet are digits, so fields that look like numbers turn up among the malformed ones.
    std::string f(std::uniform_int_distribution<int>(0, 24)(random), '0');
    for (char& c : f)
      c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    double d;
    std::int64_t i;
    ASSERT_EQ(is_quick_real(f), quick_real(f, d)) << f;
    ASSERT_EQ(is_quick_integer(f), quick_integer(f, i)) << f;
  }
}

TEST(ParseReal, ZerosKeepTheirSign) {
  // 1e-400 lies far below 5e-324, the smallest positive double, so it rounds to zero and is still
  // accepted, with the sign that was written.
  const std::pair<const char*, bool> cases[] = {
      {"0", false},   {"-0", true},     {"-0.0", true},    {"+0", false},
      {"0e5", false}, {"-.0e-3", true}, {"1e-400", false}, {"-1e-400", true},
  };
  for (const auto& [field, negative] : cases) {
    SCOPED_TRACE(field);
    double value = 12345;
    ASSERT_TRUE(parse_real(field, value));
    EXPECT_EQ(value, 0.0);
    // The comparison with 0.0 also holds for -0.0, so the sign has to be asked for separately.
    EXPECT_EQ(std::signbit(value), negative);
  }
}

TEST(ParseReal, InfinityWordsAnyCaseButUntrimmed) {
  // Unlike the digits of " 1.5 ", these words are refused with white space at either end. Just the
  // short and the full word count: "infin" is neither.
  const real_case cases[] = {
      {"inf", true, inf},        {"INF", true, inf},        {"Inf", true, inf},
      {"+inf", true, inf},       {"+INF", true, inf},       {"infinity", true, inf},
      {"Infinity", true, inf},   {"INFINITY", true, inf},   {"+Infinity", true, inf},
      {"+infinity", true, inf},  {"-inf", true, -inf},      {"-INF", true, -inf},
      {"-Infinity", true, -inf}, {"-infinity", true, -inf}, {" inf", false},
      {"inf ", false},           {"\tinf", false},          {" -inf", false},
      {"-inf\n", false},         {"- inf", false},          {"+-inf", false},
      {"--inf", false},          {"infin", false},          {"infinityy", false},
      {"1inf", false},           {"in f", false},
  };
  expect_reals(cases);
}

}  // namespace
}  // namespace quenlay
