// Building the master: per-run blocks, separators and significance counts
// put in front of the first run's own columns.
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

// The six statistic lists, one column per run in run order, named as the
// statistics are: Sig (Beta * BL), Sig Scalar, Z (Beta * BL), Z Scalar,
// Mean (Beta * BL) NZ ("non0") and Mean Non 1 Scalar ("non1"). The two
// counts' lists may start with the sum of the first runs' columns instead
// (take_statistics), which summing them all starts with; a running sum that
// overflowed is the failure of the whole.
struct statistics {
  std::vector<run_column> sig_beta, sig_node, beta_z, node_z, beta_non0, node_non1;
  bool sig_beta_overflows = false, sig_node_overflows = false;
};

// Fails, naming the run, unless its rows' labels are single fields, which
// alone can match the master's "ID": the reader's check of label widths.
void require_one_label_field(std::size_t fields, const std::string& path);

// The names of the six statistic columns that every run must have.
const std::vector<std::string>& statistic_names();

// Appends the six statistic columns of `run`, read from `file`, to their
// lists, sharing their cells, or adds a count's to the running sum at the
// head of its list; fails naming the first that it lacks.
void take_statistics(statistics& stats, const table& run, const std::string& file);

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

// The source's cells arranged by the master's rows: the key read as a row
// number of the run (or looked up among its labels); missing where none.
column place_by_key(run_column source, const master_keys& keys);

// The cell-by-cell sum of two runs' columns over the union of their rows;
// `count` names the column being summed, for diagnostics.
run_column add_columns(run_column a, run_column b, const std::string& count);

// The running sum of every run's column, first to last.
run_column sum_sig(std::vector<run_column> sig_cols, const std::string& count);

// The name of a statistic's column in a run's block: "<statistic> - <file name>".
std::string block_name(const std::string& statistic, const std::string& file);

// Inserts one per-run block at the front of the master, before every column
// already there: one column per run, run 1 leftmost, each named by
// block_name and laid onto the master's rows by place_by_key.
void append_cols(table& master, std::vector<run_column> cols,
                 const std::vector<std::string>& file_names, const master_keys& keys);

// Puts the counts, the separators and the four blocks in front of the
// master's columns; the first name clash met fails.
void assemble(table& master, const std::vector<std::string>& files, statistics stats);

// The same for a piece of rows of a master whose keys are its row numbers,
// with the same rows of every run: each run's cells go beside the master's
// row of the same position, as assemble puts them for such keys.
void assemble_piece(table& master, const std::vector<std::string>& files, statistics stats);

}  // namespace quenlay
