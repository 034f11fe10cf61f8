// The master's two counts: each the sum, cell by cell, of a statistic's
// column over every run, matched by row number or label.
#pragma once

#include <string>
#include <vector>

#include "labels.h"

namespace quenlay {

// Adds a run's column of a count to `cols`, those of the runs before it.
// Integer columns of one length with numbered rows are summed as they come
// into cols[0], which stands for them all; an overflow sets `overflows` and
// leaves the sum to be failed where it would be made (fail_overflow).
void add_count(std::vector<run_column>& cols, run_column c, bool& overflows);

// The cell-by-cell sum of two runs' columns over the union of their rows;
// `count` names the column being summed, for diagnostics.
run_column add_columns(run_column a, run_column b, const std::string& count);

// The running sum of every run's column, first to last.
run_column sum_sig(std::vector<run_column> sig_cols, const std::string& count);

// The failure of the count named `count` whose sum left the 64-bit integers.
[[noreturn]] void fail_overflow(const std::string& count);

}  // namespace quenlay
