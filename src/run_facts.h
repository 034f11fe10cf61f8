// What the merge learns of each run before and while it builds the master,
// and the rules that these facts decide.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge.h"
#include "table/reader.h"
#include "table/table.h"

namespace quenlay {

// A check of the "ID" field against the row numbers, which asks of the
// header its master_mark too.
inline row_number_check id_check() {
  row_number_check check;
  check.name = "ID";
  check.mark_header = &master_mark;
  return check;
}

// One run's facts, learnt once: from a counting pass or a survey before the
// master is streamed, or piece by piece while it streams in one pass.
struct run_facts {
  std::size_t bytes = 0;
  // Kept columns' names and kinds (surveyed or guessed; empty until known),
  // the rows counted and their marks; of the names, only "ID" is kept
  // (keep_only_id_name).
  run_survey survey;
  // Whether survey.rows counts every row, not only those read so far.
  bool complete = false;
  bool labelled = false;  // rows carry labels instead of row numbers
  // The "ID" field checked against the row numbers, and the header.
  row_number_check ids = id_check();
  // Of a first run read whole whose IDs are not its row numbers: whether
  // none of them can be read as a row number.
  bool no_id_a_row_number = false;
  // A small run read whole while surveyed, cut into pieces from memory;
  // held apart, since thousands of runs keep facts and few a whole run.
  std::shared_ptr<table> whole;
};

// Empties every name of `survey` but "ID", which alone the rules ask for,
// so that a header of long names is held once, by the run's source.
void keep_only_id_name(run_survey& survey);

// The columns each run gives: the first all, with the statistics; the
// others the statistics alone.
const column_selection& first_run_columns();
const column_selection& later_run_columns();
inline const column_selection& run_columns(std::size_t i) {
  return i == 0 ? first_run_columns() : later_run_columns();
}

// Whether the run's "ID" holds its row numbers 0, 1, 2, ..., as integers,
// in every row read so far.
bool ids_are_row_numbers(const run_facts& run);

// Why the master cannot stream, where master row i is row i of every run.
enum class not_streamed { labelled, first_run_without_rows, ids_not_row_numbers, lengths_differ };

// What run `i` says against streaming, given the first run's facts (the
// same object when i == 0); nothing if it allows it. Facts of rows read so
// far decide alike once they show it. The only copy of the rule.
std::optional<not_streamed> why_not_streamed(const run_facts& run, std::size_t i,
                                             const run_facts& first);

class piece_source;

// What a piece of rows read in order adds to its run's facts: its rows, and
// with `columns` the kept columns' names and kinds, which the first piece
// settles (the first run's are what its IDs are told by).
void learn_from_piece(run_facts& facts, const piece_source& source, const table& piece,
                      bool columns);

// The warning for a later run whose "ID" is not its row number at a row.
std::string id_warning(const std::string& file, const row_number_check& ids);

// The warnings of a master built from runs of these facts, each counted
// whole: by run, in order, and for each run at most one of each kind, in
// the order a master written earlier, IDs, rows. Every way of building the
// master tells its warnings so.
std::vector<std::string> run_warnings(const std::vector<std::string>& files,
                                      const std::vector<run_facts>& facts);

}  // namespace quenlay
