// A table of every column kind over random cells, for the writer's tests.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "table/table.h"

namespace quenlay::test {

// Columns of every kind over `rows` rows, from `seed`: ID 0..rows-1, then a
// text column with cells missing, empty, up to 39 bytes and quoted, a real
// column with missing cells, integers and booleans.
inline table random_table(std::size_t rows, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::int64_t> ids(rows), counts(rows);
  std::vector<double> reals(rows);
  std::vector<std::uint8_t> flags(rows);
  text_cells names;
  for (std::size_t i = 0; i < rows; ++i) {
    ids[i] = static_cast<std::int64_t>(i);
    counts[i] = static_cast<std::int64_t>(random() % 1000) - 500;
    reals[i] = i % 97 == 0 ? missing_real : std::bit_cast<double>(random() >> 2);
    flags[i] = static_cast<std::uint8_t>(random() % 3);
    if (i % 31 == 0) {
      names.push_missing();
    } else {
      names.push(std::string(random() % 40, static_cast<char>('a' + i % 26)) +
                 (i % 7 ? "" : ",\""));
    }
  }
  table t(rows);
  t.push_back(column::of_integers("ID", ids));
  t.push_back(column::of_texts("name", names));
  t.push_back(column::of_reals("r", reals));
  t.push_back(column::of_integers("n", counts));
  t.push_back(column::of_booleans("f", flags));
  return t;
}

}  // namespace quenlay::test
