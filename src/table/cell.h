// The kinds of value a column holds, and a read-only view of one cell.
#pragma once

#include <cstdint>
#include <string_view>

namespace quenlay {

// One kind for all present cells of a column.
enum class kind : std::uint8_t {
  integer,             // signed 64-bit, never missing
  real,                // 64-bit IEEE; a missing cell is stored as NaN
  boolean,             // never missing
  boolean_or_missing,  // booleans and missing cells: a boolean column that gained missing cells
  text,                // UTF-8 text or missing
};

// A cell as read back from a column; only the member of its kind is meaningful.
struct cell {
  kind type = kind::real;
  bool missing = true;
  std::int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::string_view text;
};

}  // namespace quenlay
