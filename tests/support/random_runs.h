// Random run files for the tests that compare ways of building a master.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quenlay::test {

// Run files by name and content, in run order.
using files = std::vector<std::pair<std::string, std::string>>;

// Small runs over a vocabulary that meets every kind, with missing cells
// and fields that need quotes: one to three runs of one to six rows, of
// equal length, each column drawing from a few words so that kinds often
// hold.
files random_runs(std::mt19937& random);

// A run as the generator writes it, with where each data row begins.
struct generated_run {
  std::string text;
  std::vector<std::size_t> row_starts;
};

struct run_shape {
  std::size_t rows = 20;
  bool first = false;           // every column is kept, and the first run has more of them
  bool labelled = false;        // one leading field more than the header labels each row
  bool crlf = false;            // CR LF line ends
  std::size_t first_id = 0;     // another makes the IDs disagree with the row numbers
  std::size_t note_every = 3;   // a quoted note on one row in so many
  std::size_t note_bytes = 80;  // about the most that one takes
  bool late_kinds = true;       // the kinds change in the last rows, as below
};

// A random run: statistics whose kinds change in the last rows (integers
// that turn real or missing), and a note that is now and then quoted and
// holds commas, doubled quotes, and LF and CR LF line breaks followed by
// what looks like a row, so that a reader that guesses where rows begin is
// misled. A first run adds a count that turns text late, booleans that
// meet a missing cell late and a column missing until late. Labels are the
// row numbers shuffled, a few in real form.
generated_run generate_run(std::mt19937& random, const run_shape& shape);

// A run whose columns change kind at a random row, with the fields that
// make reading from the middle of a file hard: quoted line breaks, blank
// lines, CR LF, short rows and "-0".
// A table of five columns, not a run of statistics: for the reader's tests.
std::string random_run(std::mt19937& rng, std::size_t rows, bool labelled);

}  // namespace quenlay::test
