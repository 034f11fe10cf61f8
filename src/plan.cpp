#include "plan.h"

#include <algorithm>

namespace quenlay {

plan choose_plan(const plan_inputs& in) {
  plan p;
  // One piece on one thread holds more rows, which keeps the runs' reading
  // and the assembly in long stretches; several threads want many pieces,
  // each holding little, since as many are formed at once.
  p.piece_bytes = in.threads > 1 ? std::size_t{1} << 19 : std::size_t{8} << 20;
  if (in.last == attempt::not_streamed || in.ends_differ ||
      (in.threads > 1 && in.first_run_rows <= min_piece_rows)) {
    p.in_memory = true;
    return p;
  }
  // Standard output cannot take back bytes written on a wrong guess.
  if (in.to_standard_output || in.last == attempt::wrong_guess) {
    p.kinds = kinds_from::survey;
  } else {
    // On threads, a counting pass lets pieces be read at any row, which few
    // runs need to keep every thread busy; as many runs as threads do not.
    p.kinds = in.threads > 1 && in.runs < in.threads && !in.address_space_limited
                  ? kinds_from::first_rows
                  : kinds_from::first_piece;
  }
  return p;
}

std::size_t piece_rows_for(std::uint64_t row_bytes, std::size_t piece_bytes, std::size_t min_rows,
                           std::uint64_t first_row_bytes, std::size_t at_once) {
  std::uint64_t rows = std::clamp<std::uint64_t>(
      piece_bytes / std::max<std::uint64_t>(row_bytes, 1), min_rows, 65536);
  // A wide first run's columns, typed, would cost far more than its bytes.
  std::uint64_t held = first_run_bytes_held / std::max<std::size_t>(at_once, 1);
  std::uint64_t widest =
      std::max<std::uint64_t>(held / std::max<std::uint64_t>(first_row_bytes, 1), 1);
  return static_cast<std::size_t>(std::min(rows, widest));
}

}  // namespace quenlay
