// What the fuzz targets share: failing loudly, and comparing columns cell by
// cell in a form that tells kinds apart.
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "support/cells.h"
#include "table/column.h"
#include "table/scanner.h"
#include "table/table.h"

// Each target's entry, called by libFuzzer or by the replay program.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quenlay::fuzz {

// A broken property: the message, then an abort, which the fuzzer and the
// replay test both report as a crash.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A diagnostic stays one printable line whatever bytes the input held: no
// C0 or C1 control character, and valid UTF-8.
inline void expect_printable(const error& e) {
  std::string_view message = e.what();
  if (find_invalid_utf8(message) != std::string_view::npos) {
    fail("a diagnostic that is not UTF-8: " + std::string(message));
  }
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto c = static_cast<unsigned char>(message[i]);
    bool c1 =
        c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1) {
      fail("a diagnostic with a control character at byte " + std::to_string(i) + ": " +
           std::string(message));
    }
  }
}

using test::describe;

inline bool same_cell(const cell& a, const cell& b) {
  if (a.type != b.type || a.missing != b.missing) return false;
  if (a.missing) return true;
  switch (a.type) {
    case kind::integer:
      return a.integer == b.integer;
    case kind::real:
      // Bit for bit: a zero keeps its sign.
      return std::bit_cast<std::uint64_t>(a.real) == std::bit_cast<std::uint64_t>(b.real);
    case kind::boolean:
    case kind::boolean_or_missing:
      return a.boolean == b.boolean;
    case kind::text:
      return a.text == b.text;
  }
  return false;
}

// Fails unless `got` has the kind and the cells of `want`; `where` names the
// comparison. Names are compared by the callers, which know what they expect.
inline void expect_same_cells(const column& got, const column& want, const std::string& where) {
  if (got.type != want.type) {
    fail(where + ": kind " + test::kind_name(got.type) + ", expected " +
         test::kind_name(want.type));
  }
  if (got.size() != want.size()) {
    fail(where + ": " + std::to_string(got.size()) + " cells, expected " +
         std::to_string(want.size()));
  }
  for (std::size_t r = 0; r < want.size(); ++r) {
    cell g = got.at(r);
    cell w = want.at(r);
    if (!same_cell(g, w)) {
      fail(where + ", row " + std::to_string(r) + ": " + describe(g) + ", expected " + describe(w));
    }
  }
}

// A column read back, against the one written: the same, but that a column
// without a present cell writes as empty fields only, which read as reals.
inline void expect_read_back(const column& got, const column& want, const std::string& where) {
  bool any_present = false;
  for (std::size_t r = 0; r < want.size() && !any_present; ++r)
    any_present = !want.missing(r);
  if (!any_present) {
    if (got.type != kind::real || got.size() != want.size()) {
      fail(where + ": no present cell, read back as " + test::kind_name(got.type) + " of " +
           std::to_string(got.size()));
    }
    for (std::size_t r = 0; r < got.size(); ++r) {
      if (!got.missing(r)) fail(where + ": no present cell, read back with one");
    }
    return;
  }
  expect_same_cells(got, want, where);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The bytes cut into at most `most` runs at each 0xFF byte, which is never
// part of UTF-8 text and so never part of a run that reads.
inline std::vector<std::string_view> cut_runs(std::size_t most, std::string_view bytes) {
  std::vector<std::string_view> runs;
  while (runs.size() < most) {
    std::size_t at = bytes.find('\xff');
    runs.push_back(bytes.substr(0, at));
    if (at == std::string_view::npos) break;
    bytes.remove_prefix(at + 1);
  }
  return runs;
}

}  // namespace quenlay::fuzz
