// Small runs that stream, each meeting a kind or a form that pieces of rows
// could split: for the tests that build one master in several ways.
#pragma once

#include <string>
#include <vector>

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

}  // namespace quenlay::test
