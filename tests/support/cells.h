// Test vocabulary for columns: cells in a short form that tells kinds apart.
#pragma once

#include <charconv>
#include <string>
#include <vector>

#include "table/column.h"

namespace quenlay::test {

// 7 (integer), r7 (real), T/F (boolean), 'text', - (missing).
inline std::string describe(const cell& c) {
  if (c.missing) return "-";
  switch (c.type) {
    case kind::integer:
      return std::to_string(c.integer);
    case kind::real: {
      char buf[64];
      char* end = std::to_chars(buf, buf + sizeof buf, c.real).ptr;
      return "r" + std::string(buf, end);
    }
    case kind::boolean:
    case kind::boolean_or_missing:
      return c.boolean ? "T" : "F";
    case kind::text:
      return "'" + std::string(c.text) + "'";
  }
  return "?";
}

inline std::vector<std::string> cells_of(const column& c) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < c.size(); ++r)
    out.push_back(describe(c.at(r)));
  return out;
}

inline std::string kind_name(kind k) {
  switch (k) {
    case kind::integer:
      return "integer";
    case kind::real:
      return "real";
    case kind::boolean:
      return "boolean";
    case kind::boolean_or_missing:
      return "boolean_or_missing";
    case kind::text:
      return "text";
  }
  return "?";
}

// Texts from C strings; null gives a missing cell.
inline text_cells text_values(const std::vector<const char*>& values) {
  text_cells t;
  for (const char* v : values) {
    if (v == nullptr) {
      t.push_missing();
    } else {
      t.push(v);
    }
  }
  return t;
}

}  // namespace quenlay::test
