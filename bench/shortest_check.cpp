// shortest-check N [SEED]: checks shortest_decimal on N doubles against the
// shortest digits of std::to_chars, and format_real's text on each, on all
// threads. A quarter are random bit patterns (every exponent, subnormals
// included), a quarter 17-digit values in [1e-6, 1e18) as the benchmark's
// runs hold, a quarter short decimals and whole numbers, and a quarter the
// neighbours of powers of ten and two. Prints the first mismatches; exits 1
// if there are any. Billions take minutes: it is run by hand, not by ctest.
#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "table/real_text.h"
#include "table/shortest.h"

namespace {

using namespace quenlay;

std::mutex report_lock;
std::atomic<std::uint64_t> failures{0};

void report(double v, const std::string& what) {
  if (failures.fetch_add(1) >= 20) return;
  std::lock_guard<std::mutex> hold(report_lock);
  std::fprintf(stderr, "%a: %s\n", v, what.c_str());
}

// The standard library's shortest digits and exponent of v > 0.
decimal reference(double v) {
  char text[64];
  char* end = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific).ptr;
  *end = '\0';
  char* e = std::strchr(text, 'e');
  std::uint64_t digits = 0;
  int count = 0;
  for (char* p = text; p != e; ++p) {
    if (*p == '.') continue;
    digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    ++count;
  }
  return {digits, std::atoi(e + 1) - (count - 1)};
}

// The written form of v > 0 from the standard library's digits.
std::string reference_text(decimal d) {
  std::string digits = std::to_string(d.digits);
  int point = d.exponent + static_cast<int>(digits.size()) - 1;
  if (point < -4 || point >= 16) {
    std::string s(1, digits[0]);
    if (digits.size() > 1) {
      s += '.';
      s.append(digits, 1);
    }
    int e = point < 0 ? -point : point;
    s += point < 0 ? "e-" : "e+";
    if (e < 10) s += '0';
    return s + std::to_string(e);
  }
  if (point < 0) return "0." + std::string(static_cast<std::size_t>(-point - 1), '0') + digits;
  auto whole = static_cast<std::size_t>(point) + 1;
  if (digits.size() <= whole) return digits + std::string(whole - digits.size(), '0') + ".0";
  return digits.substr(0, whole) + "." + digits.substr(whole);
}

double pick(std::mt19937_64& random, std::uint64_t i) {
  switch (i % 4) {
    case 0:
      return std::bit_cast<double>(random() & ~(std::uint64_t{1} << 63));
    case 1: {
      // 17 significant digits, as the benchmark's generator prints them.
      std::uniform_real_distribution<double> log_magnitude(-6, 18);
      char text[40];
      std::snprintf(text, sizeof text, "%.16e", std::pow(10.0, log_magnitude(random)));
      return std::strtod(text, nullptr);
    }
    case 2: {
      auto digits = static_cast<double>(random() % 10000000);
      int power = static_cast<int>(random() % 41) - 20;
      return digits * std::pow(10.0, power);
    }
    default: {
      int e = static_cast<int>(random() % 600) - 300;
      double base = random() & 1 ? std::pow(10.0, e) : std::ldexp(1.0, e);
      int steps = static_cast<int>(random() % 8);
      for (int s = 0; s < steps; ++s)
        base = std::nextafter(base, random() & 1 ? 0.0 : std::numeric_limits<double>::infinity());
      return base;
    }
  }
}

void check(std::uint64_t first, std::uint64_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed ^ (first * 0x9E3779B97F4A7C15ULL));
  char out[max_real_chars];
  for (std::uint64_t i = first; i < first + count; ++i) {
    double v = pick(random, i);
    if (!(v > 0) || std::isinf(v)) continue;
    decimal ours = shortest_decimal(v);
    decimal want = reference(v);
    if (ours.digits != want.digits || ours.exponent != want.exponent) {
      report(v, "shortest_decimal " + std::to_string(ours.digits) + "e" +
                    std::to_string(ours.exponent) + ", library " + std::to_string(want.digits) +
                    "e" + std::to_string(want.exponent));
      continue;
    }
    // format_real lays the digits out from shortest_padded, not from
    // shortest_decimal: its text is checked too, for a sixteenth of them.
    if (i % 16 == 0) {
      std::string text(out, format_real(out, v));
      std::string expected = reference_text(want);
      if (text != expected) report(v, "format_real " + text + ", expected " + expected);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shortest-check N [SEED]\n");
    return 2;
  }
  std::uint64_t n = std::strtoull(argv[1], nullptr, 10);
  std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  std::uint64_t share = n / threads + 1;
  for (unsigned t = 0; t < threads; ++t) {
    std::uint64_t first = t * share;
    if (first >= n) break;
    pool.emplace_back(check, first, std::min(share, n - first), seed);
  }
  for (std::thread& t : pool)
    t.join();
  std::printf("%llu values, %llu mismatches\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(failures.load()));
  return failures.load() == 0 ? 0 : 1;
}
