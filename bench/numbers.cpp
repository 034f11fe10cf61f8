// numbers RUN.csv [REPS]: times Quenlay's number code against the libraries
// it could use instead, on the real fields of a run written by `generate`:
//   parse_real                 against fast_float::from_chars;
//   shortest_padded            against jkj::dragonbox::to_decimal, padded alike;
//   format_real                (shortest digits and layout) for scale.
// Each is first checked to give the same result as its library on every
// value. Prints the median of REPS timed passes (default 15) in ns a call.
#include <dragonbox/dragonbox.h>
#include <fast_float/fast_float.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "table/number.h"
#include "table/real_text.h"
#include "table/shortest.h"

namespace {

using namespace quenlay;

// Keeps a result alive so that the timed loop is not optimised away.
std::uint64_t sink = 0;

template <typename Pass>
double median_ns(std::size_t calls, int reps, Pass pass) {
  std::vector<double> ns;
  pass();  // warm-up
  for (int r = 0; r < reps; ++r) {
    auto start = std::chrono::steady_clock::now();
    pass();
    auto end = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(end - start).count() /
                 static_cast<double>(calls));
  }
  std::sort(ns.begin(), ns.end());
  return ns[ns.size() / 2];
}

// The fields of `text` that hold a point and read as a real: the run's reals.
std::vector<std::string_view> real_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t line_end = text.find('\n');  // the header is skipped
  bool quoted = false;
  std::size_t start = line_end + 1;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') quoted = !quoted;
    if (quoted || (c != ',' && c != '\n')) continue;
    std::string_view f = text.substr(start, i - start);
    double v;
    if (f.find('.') != std::string_view::npos && parse_real(f, v)) fields.push_back(f);
    start = i + 1;
  }
  return fields;
}

// Dragonbox's digits padded to 17 as shortest_padded pads its own.
bool same(decimal a, decimal b) {
  return a.digits == b.digits && a.exponent == b.exponent;
}

padded_decimal dragonbox_padded(double v) {
  auto d = jkj::dragonbox::to_decimal(v, jkj::dragonbox::policy::trailing_zero::ignore);
  std::uint64_t digits = d.significand;
  int count = detail::digit_count(digits);
  return {digits * detail::powers_of_ten[17 - count], d.exponent + count - 1};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: numbers RUN.csv [REPS]\n");
    return 2;
  }
  int reps = argc > 2 ? std::atoi(argv[2]) : 15;
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> fields = real_fields(text);
  if (fields.empty()) {
    std::fprintf(stderr, "numbers: no real fields in %s\n", argv[1]);
    return 1;
  }
  std::vector<double> values(fields.size());
  std::vector<double> magnitudes;
  int mismatches = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    double ours, theirs;
    parse_real(fields[i], ours);
    auto r = fast_float::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), theirs);
    if (r.ptr != fields[i].data() + fields[i].size() ||
        std::bit_cast<std::uint64_t>(ours) != std::bit_cast<std::uint64_t>(theirs)) {
      if (++mismatches <= 5)
        std::fprintf(stderr, "parse_real and fast_float differ on %.*s\n",
                     static_cast<int>(fields[i].size()), fields[i].data());
    }
    values[i] = ours;
    double m = ours < 0 ? -ours : ours;
    if (m > 0) magnitudes.push_back(m);
  }
  for (double m : magnitudes) {
    if (!same(unpadded(shortest_padded(m)), unpadded(dragonbox_padded(m))) && ++mismatches <= 10)
      std::fprintf(stderr, "shortest_padded and dragonbox differ on %a\n", m);
  }
  if (mismatches != 0) {
    std::fprintf(stderr, "numbers: %d mismatches\n", mismatches);
    return 1;
  }

  std::size_t n = fields.size(), m = magnitudes.size();
  double parse_ours = median_ns(n, reps, [&] {
    for (std::string_view f : fields) {
      double v;
      parse_real(f, v);
      sink += std::bit_cast<std::uint64_t>(v);
    }
  });
  double parse_theirs = median_ns(n, reps, [&] {
    for (std::string_view f : fields) {
      double v;
      fast_float::from_chars(f.data(), f.data() + f.size(), v);
      sink += std::bit_cast<std::uint64_t>(v);
    }
  });
  double shortest_ours = median_ns(m, reps, [&] {
    for (double v : magnitudes) {
      padded_decimal p = shortest_padded(v);
      sink += p.digits + static_cast<std::uint64_t>(p.point);
    }
  });
  double shortest_theirs = median_ns(m, reps, [&] {
    for (double v : magnitudes) {
      padded_decimal p = dragonbox_padded(v);
      sink += p.digits + static_cast<std::uint64_t>(p.point);
    }
  });
  std::vector<char> out(n * max_real_chars);
  double format = median_ns(n, reps, [&] {
    char* o = out.data();
    for (double v : values)
      o = format_real(o, v);
    sink += static_cast<std::uint64_t>(o - out.data());
  });
  std::printf("%zu real fields, medians of %d passes, ns a call\n", n, reps);
  std::printf("parse_real %.2f  fast_float::from_chars %.2f\n", parse_ours, parse_theirs);
  std::printf("shortest_padded %.2f  dragonbox::to_decimal padded %.2f\n", shortest_ours,
              shortest_theirs);
  std::printf("format_real %.2f\n", format);
  return sink == 42 ? 3 : 0;
}
