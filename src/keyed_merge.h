// The master built in memory from every run read whole, keyed by the first
// run's "ID": for runs whose rows cannot simply be put side by side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "run_bytes.h"
#include "table/long_text.h"
#include "table/table.h"

namespace quenlay {

class progress;

// Reads every run whole, on up to `threads` threads, and assembles the
// master, failing with the first failure that reading the runs in order
// meets. `warnings` gains the runs' (run_warnings). For the long table
// (`form`), the runs' counts are kept too.
table master_in_memory(const std::vector<std::string>& files, run_bytes& bytes, progress& shown,
                       std::vector<std::string>& warnings, std::size_t threads = 1,
                       output_form form = output_form::master);

}  // namespace quenlay
