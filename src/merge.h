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

// A row label compared by value: a whole real equals the integer.
using label_value = std::variant<std::monostate, std::int64_t, double, bool, std::string>;
label_value label_of(const cell& c);

// How a run's rows are known: by number, or by the labels its file gave.
struct row_ids {
  std::size_t width = 1;            // fields per label
  std::vector<label_value> labels;  // one per row, when width == 1
};

// One statistic column of one run (or a sum over runs).
struct run_column {
  column cells;
  std::shared_ptr<const row_ids> rows;  // null: rows are known by number
  std::string path;                     // the run's argument, for diagnostics
};

// The labels of a run as read, or null when its rows are numbered.
std::shared_ptr<const row_ids> ids_of(const table& run);

// The six statistic lists, one column per run in run order.
struct statistics {
  std::vector<run_column> sig_beta, sig_node, beta_z, node_z, beta_non0, node_non1;
};

// Fails, naming the run, unless its rows' labels are single fields, which
// alone can match the master's "ID": the reader's check of label widths.
void require_one_label_field(std::size_t fields, const std::string& path);

// The names of the six statistic columns that every run must have.
const std::vector<std::string>& statistic_names();

// Appends the six statistic columns of `run`, read from `file`, to their
// lists, sharing their cells; fails naming the first that it lacks.
void take_statistics(statistics& stats, const table& run, const std::string& file);

// The master's row keys, examined once.
struct master_keys {
  const column* key;
  bool positional;  // the keys are exactly 0, 1, ..., rows - 1
  // The run rows that the keys pick among a run's labels, kept from its
  // first placed column for the others, which share its labels. Holding
  // the labels keeps their address from being reused by other labels.
  struct picked_rows {
    std::shared_ptr<const row_ids> labels;
    std::vector<std::size_t> rows;
  };
  mutable std::unordered_map<const row_ids*, picked_rows> picked = {};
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

// Inserts one per-run block, run 1 leftmost, each named by block_name.
void append_cols(table& master, std::vector<run_column> cols,
                 const std::vector<std::string>& file_names, const master_keys& keys);

// Puts the counts, the separators and the four blocks in front of the
// master's columns; the first name clash met fails.
void assemble(table& master, const std::vector<std::string>& files, statistics stats);

}  // namespace quenlay
