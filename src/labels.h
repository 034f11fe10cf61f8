// The rows of runs and of the master: the labels a run gives its rows, the
// master's keys, and a run's column laid onto the master's rows by them.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "table/table.h"

namespace quenlay {

// A row label as the merge compares labels and keys: by value, a whole
// real being the integer it equals; monostate for a missing cell.
using label = std::variant<std::monostate, std::int64_t, double, bool, std::string>;
label label_of(const cell& c);

// The labels that a run's file gave its rows, as the merge matches them.
struct run_labels {
  std::size_t width = 1;      // fields per label
  std::vector<label> labels;  // one per row, when width == 1
};

// One statistic column of one run (or a sum over runs).
struct run_column {
  column cells;
  std::shared_ptr<const run_labels> labels;  // null: rows are known by number
  std::string path;                          // the run's argument, for diagnostics
};

// The labels of a run as read, or null when its rows are numbered.
std::shared_ptr<const run_labels> labels_of(const table& run);

// Fails, naming the run, unless its rows' labels are single fields, which
// alone can match the master's "ID": the reader's check of label widths.
void require_one_label_field(std::size_t fields, const std::string& path);

// require_one_label_field for a column's labels, if it has any.
void require_single_labels(const run_column& c);

// The column's labels, or its row numbers as labels, made in `numbers`;
// the labels themselves are not copied.
const std::vector<label>& labels_or_numbers(const run_column& c, std::vector<label>& numbers);

// Label to row; a repeated label fails, naming the run at `path`. Missing
// labels are left out: they match nothing.
std::unordered_map<label, std::size_t> index_labels(const std::vector<label>& labels,
                                                    const std::string& path);

// The master's row keys, examined once.
struct master_keys {
  const column* key;
  bool positional;  // the keys are exactly 0, 1, ..., rows - 1
  // The run rows that the keys pick among a run's labels, worked out for
  // the run's first placed column and reused for its others, which share
  // its labels: a cache, so it may change while the keys are const. An
  // entry is found by the labels' address and holds the labels, so that
  // while it exists no other run's labels can take over that address.
  struct picked_rows {
    std::shared_ptr<const run_labels> labels;
    std::vector<std::size_t> rows;
  };
  mutable std::unordered_map<const run_labels*, picked_rows> rows_by_labels = {};
};
master_keys keys_of(const table& master);
// Whether `key` holds exactly 0, 1, ..., size - 1: a run keyed so places its
// own columns on the master unchanged.
bool is_positional(const column& key);

// Whether any of `key`'s cells, read as a row number as place_by_key reads
// it, names a row of a long enough run.
bool any_key_is_a_row_number(const column& key);

// The source's cells arranged by the master's rows: the key read as a row
// number of the run (or looked up among its labels); missing where none.
column place_by_key(run_column source, const master_keys& keys);

}  // namespace quenlay
