// An ordered list of columns over the same rows, optionally keyed.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "table/column.h"

namespace quenlay {

// The labels that a run file gave its rows instead of row numbers: the first
// `fields.size()` fields of every data row, each typed like a column.
struct row_labels {
  std::vector<column> fields;
};

class table {
 public:
  table() = default;
  explicit table(std::size_t rows) : rows_(rows) {}

  std::size_t rows() const { return rows_; }
  const std::deque<column>& columns() const { return columns_; }
  // Moves the columns out, leaving the key and the rows.
  std::deque<column> take_columns();

  // The column named exactly `name`, or null.
  const column* find(std::string_view name) const;
  column* find(std::string_view name);

  // Appends a column of rows() cells; names must be unique.
  void push_back(column c);

  // Whether a column of that name is there.
  bool has_column(std::string_view name) const;

  // Adds `c` before every other column. Fails naming the column if one of the
  // same name is already there; the table is then unchanged.
  void insert_front(column c);

  // Removes the column named `name` and makes it the row key; fails naming it
  // if there is none. Drops any row labels.
  void set_row_key(std::string_view name);

  const std::optional<column>& key() const { return key_; }
  // Replaces the rows: a new key of `rows` cells, every column laid onto it
  // as missing. Used when the table had no rows to begin with.
  void reset_rows(column key);

  const std::shared_ptr<const row_labels>& labels() const { return labels_; }
  void set_labels(std::shared_ptr<const row_labels> labels) { labels_ = std::move(labels); }

 private:
  std::size_t rows_ = 0;
  std::deque<column> columns_;
  // Hashes of the columns' names, to find a clash without a copy of every
  // name: a name is only compared where its hash is found.
  std::unordered_multiset<std::size_t> name_hashes_;
  std::optional<column> key_;
  std::shared_ptr<const row_labels> labels_;
};

}  // namespace quenlay
