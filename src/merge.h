// Building the master: the statistics taken from each run, and the per-run
// blocks, separators and counts put in front of the first run's own columns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "counts.h"
#include "labels.h"
#include "table/table.h"

namespace quenlay {

// The six statistic lists, one column per run in run order, named as the
// statistics are: Sig (Beta * BL), Sig Scalar, Z (Beta * BL), Z Scalar,
// Mean (Beta * BL) NZ ("non0") and Mean Non 1 Scalar ("non1"). The two
// counts' lists may start with the sum of the first runs' columns instead
// (take_statistics), which summing them all starts with; a running sum that
// overflowed is the failure of the whole. With `keep_run_counts`, each run's
// own count columns are kept besides, for the long table.
struct statistics {
  std::vector<run_column> sig_beta, sig_node, beta_z, node_z, beta_non0, node_non1;
  bool sig_beta_overflows = false, sig_node_overflows = false;
  bool keep_run_counts = false;
  std::vector<run_column> kept_sig_beta, kept_sig_node;
};

// The names of the six statistic columns that every run must have.
const std::vector<std::string>& statistic_names();

// Appends the six statistic columns of `run`, read from `file`, to their
// lists, sharing their cells, or adds a count's to the running sum at the
// head of its list; fails naming the first that it lacks.
void take_statistics(statistics& stats, const table& run, const std::string& file);

// The name of a statistic's column in a run's block: "<statistic> - <file name>".
std::string block_name(const std::string& statistic, const std::string& file);

// The columns of a master of `runs` runs whose first keeps
// `first_run_columns`, its "ID" among them: the key, the two counts, the
// four blocks, the five separators and the first run's own but its "ID".
constexpr std::size_t master_columns(std::size_t first_run_columns, std::size_t runs) {
  return 1 + 2 + 4 * runs + 5 + (first_run_columns - 1);
}

// What in a run's header names shows it to be a master written earlier,
// worded for a warning: both counts, a separator (a name of spaces) or a
// block's column (block_name of some file); empty for nothing.
std::string master_mark(const std::vector<std::string_view>& names);

// Inserts one per-run block at the front of the master, before every column
// already there: one column per run, run 1 leftmost, each named by
// block_name and laid onto the master's rows by place_by_key.
void insert_block(table& master, std::vector<run_column> cols,
                  const std::vector<std::string>& file_names, const master_keys& keys);

// Puts the counts, the separators and the four blocks in front of the
// master's columns; the first name clash met fails. Counts kept
// (keep_run_counts) go after every column, each run's Sig (Beta * BL) then
// each run's Sig Scalar, laid onto the master's rows as the blocks are.
void assemble(table& master, const std::vector<std::string>& files, statistics stats);

// The same for a piece of rows of a master whose keys are its row numbers,
// with the same rows of every run: each run's cells go beside the master's
// row of the same position, as assemble puts them for such keys.
void assemble_piece(table& master, const std::vector<std::string>& files, statistics stats);

// A piece of the master assembled as its runs' pieces come: each run's
// statistics are taken as it arrives and the rest of a later run's piece
// dropped, so that a piece of thousands of runs holds their statistics.
// The runs come in order, the first first.
class piece_assembly {
 public:
  explicit piece_assembly(const std::vector<std::string>& files, bool keep_run_counts = false)
      : files_(files) {
    stats_.keep_run_counts = keep_run_counts;
  }
  void take(std::size_t i, table run);
  // The master's piece, as assemble_piece makes it.
  table finish() &&;

 private:
  const std::vector<std::string>& files_;
  statistics stats_;
  table master_;
};

}  // namespace quenlay
