// Test vocabulary for runs' columns as the master is built from them: short
// columns, masters keyed by a column, and a failure caught to be examined.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "labels.h"
#include "support/cells.h"
#include "table/reader.h"

namespace quenlay::test {

inline constexpr double nan = missing_real;
inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr std::int64_t int_max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t int_min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::uint8_t missing_b = missing_boolean;

// Columns named "c" of the cells given.
inline column ints(std::vector<std::int64_t> v) {
  return column::of_integers("c", std::move(v));
}
inline column reals(std::vector<double> v) {
  return column::of_reals("c", std::move(v));
}
// 1 true, 0 false, missing_b missing.
inline column bools(std::vector<std::uint8_t> v) {
  return column::of_booleans("c", std::move(v));
}
inline column texts(const std::vector<const char*>& values) {
  return column::of_texts("c", text_values(values));
}

// A master whose row key "ID" is `key`, with no other columns.
inline table keyed(column key) {
  table t(key.size());
  key.name = "ID";
  t.push_back(std::move(key));
  t.set_row_key("ID");
  return t;
}

inline run_column numbered(column c, std::string path = "r.csv") {
  return {std::move(c), nullptr, std::move(path)};
}

// Column "v" of a run file whose rows carry labels, with those labels.
inline run_column labelled(std::string_view file, std::string path = "l.csv") {
  table t = parse_table(file, path);
  EXPECT_TRUE(t.labels()) << file;
  return {*t.find("v"), labels_of(t), std::move(path)};
}

inline void expect_column(const column& c, kind type, const std::vector<std::string>& cells) {
  EXPECT_EQ(kind_name(c.type), kind_name(type));
  EXPECT_EQ(cells_of(c), cells);
}

// The error that `f` throws; a test failure if it throws none.
inline error failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const error& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return error::plain("");
}

// Whether the message of `e` names the column `name`, quoted.
inline bool names(const error& e, const std::string& name) {
  return std::string(e.what()).find(quoted_name(name)) != std::string::npos;
}

}  // namespace quenlay::test
