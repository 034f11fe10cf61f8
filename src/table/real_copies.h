// Finding real columns that repeat an earlier one, so that the writer can
// copy the text of a cell instead of forming the same real again.
#pragma once

#include <cstddef>
#include <vector>

#include "table/column.h"

namespace quenlay {

inline constexpr std::size_t no_column = static_cast<std::size_t>(-1);

// For each column, an earlier real column holding the very same reals (bit
// for bit, or the same shared cells), or no_column; a column found so is
// never itself the one that others copy. The first run's statistics, for
// one, are both in a block and among its own columns.
// The columns are looked at on up to `threads` threads.
std::vector<std::size_t> find_copies(const std::vector<const column*>& columns,
                                     std::size_t threads = 1);

}  // namespace quenlay
