// Small runs that stream, each meeting a kind or a form that pieces of rows
// could split: for the tests that build one master in several ways.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/random_runs.h"

namespace quenlay::test {

// A first run's text: "ID", the six statistics and `extra_header`, then the
// rows of fields.
std::string run(const std::string& extra_header, const std::vector<std::string>& rows);

struct fixture {
  const char* name;
  files runs;
  // A column turns text after other values within the first piece, which
  // a guess of the kinds gives up on, even for a single piece.
  bool text_after_values = false;
};

// Runs that stream, each meeting a kind or a form that pieces could split.
std::vector<fixture> fixtures();

// The runs' paths in `dir`, after writing them there.
std::vector<std::string> write_runs(const workdir& dir, const files& runs);

// The master's text followed by a line "warning: ..." for each warning.
std::string with_warnings(std::string master, const std::vector<std::string>& warnings);

// The master built in memory on `threads` threads with its warnings, or
// "failure: " and the diagnostic that it fails with: what every way of
// building the master must give.
std::string in_memory_or_failure(const std::vector<std::string>& paths, std::size_t threads = 1);

}  // namespace quenlay::test
