// How the master is built, chosen once from the options and what the runs
// showed so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quenlay {

// Where the kinds of the streamed pieces come from, and so what pass comes
// first: none, each column keeping the kind that its first piece settles;
// a counting pass (rows, their marks and the IDs), the kinds guessed from
// each run's first rows; or a survey that settles every kind and failure.
enum class kinds_from { first_piece, first_rows, survey };

// What the last attempt to stream came to.
enum class attempt { none, wrong_guess, not_streamed };

struct plan_inputs {
  std::size_t threads = 1;
  std::size_t runs = 1;
  bool to_standard_output = false;
  // About how many rows the first run has (guess_rows); only read on threads.
  std::size_t first_run_rows = 0;
  attempt last = attempt::none;
  // Under an address-space limit, runs are read through windows in one pass
  // rather than counted first, which keeps them mapped.
  bool address_space_limited = false;
  // Whether the runs' last lines suggest lengths that differ (run_ends_differ),
  // so that streaming would stop at the first run of another length.
  bool ends_differ = false;
};

struct plan {
  // The keyed merge: every run read whole and the master built in memory.
  bool in_memory = false;
  kinds_from kinds = kinds_from::survey;
  // Input bytes across the runs that a piece of rows holds, about.
  std::size_t piece_bytes = 0;
  bool operator==(const plan&) const = default;
};

// The fewest rows in a piece but the last, so that a piece's columns cost
// little beside its cells; on threads, a master of no more is built in
// memory, where the runs' cells would be held all at once either way.
inline constexpr std::size_t min_piece_rows = 1024;

// The rows of each run that the kinds are guessed from, with a counting
// pass, at most: fewer where they would hold more than `guessed_from_bytes`.
inline constexpr std::size_t guessed_from_rows = 4096;
inline constexpr std::size_t guessed_from_bytes = std::size_t{16} << 20;

// The rows the kinds are guessed from for a run whose first row costs
// `first_row_bytes` held typed (piece_source::first_row_cost): one at least.
constexpr std::size_t rows_guessed_from(std::size_t first_row_bytes) {
  std::size_t rows = guessed_from_bytes / (first_row_bytes == 0 ? 1 : first_row_bytes);
  return rows < 1 ? 1 : rows < guessed_from_rows ? rows : guessed_from_rows;
}

// Runs smaller than this are read whole in a survey and cut into pieces
// from memory: scanning them twice would cost more than they hold.
inline constexpr std::size_t read_whole_below = std::size_t{1} << 20;

plan choose_plan(const plan_inputs& in);

// The fewest rows of a piece read in one pass on threads: as many pieces
// are formed at once as there are threads, so that a piece of many runs
// must hold few rows for all of them to hold little.
inline constexpr std::size_t min_rows_formed_at_once = 128;

// The most bytes of the first run's rows that the pieces held at once
// hold, about: every column of it is held typed, at several times its text.
inline constexpr std::size_t first_run_bytes_held = std::size_t{32} << 20;

// The rows of a piece of about `piece_bytes` of input, for rows of
// `row_bytes` across the runs, `min_rows` at least; but fewer (one at
// least) where `at_once` pieces of the first run's rows, each costing
// `first_row_bytes` held typed, would hold more than first_run_bytes_held.
std::size_t piece_rows_for(std::uint64_t row_bytes, std::size_t piece_bytes,
                           std::size_t min_rows = min_piece_rows, std::uint64_t first_row_bytes = 0,
                           std::size_t at_once = 1);

}  // namespace quenlay
