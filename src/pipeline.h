// The master streamed from the runs' bytes, a piece of rows at a time:
// master row i is row i of every run, so memory holds pieces, not runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plan.h"
#include "run_bytes.h"
#include "run_facts.h"
#include "table/long_text.h"
#include "table/piece_source.h"
#include "table/survey.h"
#include "table/writer.h"

namespace quenlay {

class progress;
class run_turns;

// What streaming came to. Nothing is written but for `written`: a wrong
// guess of the kinds, and runs that cannot stream, leave no file.
enum class streamed { written, wrong_guess, not_streamed };

using writer_maker = std::function<std::unique_ptr<piece_writer>()>;

// What a master written came to: its warnings, rows, columns and bytes.
struct master_report {
  std::vector<std::string> warnings;
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::uint64_t bytes = 0;
};

// Called with the warnings once they are known for good and before the
// master is put in place; it may throw, so that nothing is. With
// `before_first_byte`, before the master's first byte instead, for a target
// that cannot take bytes back: where the plan's first pass learns every fact.
struct warnings_gate {
  std::function<void(const std::vector<std::string>&)> check;
  bool before_first_byte = false;
};

// The two stages of streaming a master: learning the runs' facts in the
// pass that the plan's kinds call for, then reading each piece of every run,
// assembling it and writing it in order. Fails with the first failure that
// reading the runs in order meets, and at once on a failure of its own:
// writing, memory, a run changed between the passes.
class master_stream {
 public:
  // `threads` read, assemble and form pieces at once, whose text is in the
  // form `form`.
  master_stream(const std::vector<std::string>& files, std::size_t threads, run_bytes& bytes,
                progress& shown, output_form form = output_form::master);
  ~master_stream();
  master_stream(const master_stream&) = delete;
  master_stream& operator=(const master_stream&) = delete;

  // The first pass of `how`: a counting pass or a survey (none for kinds
  // from the first piece). An outcome when it shows already that the runs
  // cannot stream or that the kinds guessed do not hold; nothing to go on.
  std::optional<streamed> learn(const plan& how);
  // Writes the master with the writer that `make_writer` makes once the
  // first piece is ready, and puts it in place once `gate` (if given)
  // passes. `total_bytes` is about the runs' size, for pieces sized before
  // it is known; `piece_rows` other than 0 fixes their rows.
  streamed write(std::uint64_t total_bytes, const writer_maker& make_writer,
                 std::size_t piece_rows = 0, const warnings_gate* gate = nullptr);
  // Once written: the runs' warnings (run_warnings) and what was written.
  std::vector<std::string> warnings() const;
  master_report report() const;
  // Ranges of rows of at least `bytes` in a counting pass on threads: for tests.
  void set_range_bytes(std::size_t bytes) { range_bytes_ = bytes; }

 private:
  struct one_pass_piece;
  streamed in_one_pass(std::uint64_t total_bytes, std::size_t piece_rows);
  // Piece p of every run read in order, each run once piece p - 1 has read
  // it where `turns` are given (pieces formed at once).
  one_pass_piece read_in_one_pass(std::size_t p, std::size_t piece_rows, run_turns* turns);
  // Opens run i to be read in order: through a window of its bytes where
  // it is a plain file.
  void open_in_order(std::size_t i);
  streamed after_first_pass(std::size_t piece_rows);
  // Learns each run's facts with `learn`, at once on the threads or one by
  // one; rethrows the first failure in run order, and is false at the first
  // run that shows the master cannot stream.
  bool learn_in_order(const std::function<void(std::size_t)>& learn);
  void count(std::size_t i);
  void survey(std::size_t i);
  bool first_rows_rule_out();
  void open_sources();
  piece_outcome read_piece(std::size_t i, std::size_t first, std::size_t rows, table& piece);
  // A master of no rows assembled from pieces of the runs' kinds, so that
  // every failure of the assembly comes before a byte is written.
  void rehearse() const;
  // Rethrows `failure` of run `failed` once the runs before it are read to
  // their end without failing, as reading the runs in order would.
  [[noreturn]] void fail_in_order(std::size_t failed, std::exception_ptr failure);
  piece_writer& out();
  void pass_gate();
  // The rows of a piece of the form's that holds about as much as a master
  // piece of `piece_rows` rows.
  std::size_t rows_in_form(std::size_t piece_rows) const;

  const std::vector<std::string>& files_;
  output_form form_;
  std::size_t n_;
  std::size_t threads_;
  run_bytes& bytes_;
  progress& shown_;
  plan how_;
  const writer_maker* make_writer_ = nullptr;
  const warnings_gate* gate_ = nullptr;
  std::optional<std::vector<std::string>> told_;  // the warnings, once the gate has them
  std::vector<run_facts> facts_;
  std::vector<std::unique_ptr<piece_source>> sources_;
  // The kinds of the first run's first rows, where ruling the stream out
  // typed them (empty: they did not keep to a guess), for its counting pass.
  std::optional<std::vector<settled>> first_rows_kinds_;
  std::vector<byte_buffer*> buffers_;  // of the runs read in order, but through a window
  bool windows_ = false;               // every run read in order can hold a descriptor
  std::size_t read_below_ = 0;         // runs smaller are read, not mapped
  std::size_t range_bytes_ = rows_range_bytes;
  // After a first pass, the runs read again in order through a window, and
  // the row-number checks their reading makes once more, to no effect.
  std::vector<char> through_window_;
  std::vector<row_number_check> rechecked_;
  std::unique_ptr<piece_writer> out_;
};

// Both stages of `how` on `threads` threads, through `gate`, in the form
// `form`; `report` gets the stream's once written.
streamed stream_master(const std::vector<std::string>& files, const plan& how, std::size_t threads,
                       std::uint64_t total_bytes, run_bytes& bytes, progress& shown,
                       const writer_maker& make_writer, master_report& report,
                       std::size_t piece_rows = 0, const warnings_gate& gate = {},
                       output_form form = output_form::master);

// The bytes of a run's window where it is read in order: a piece need not
// fit, since reading goes on past the window's end, and every run holds one
// while the master streams.
inline constexpr std::size_t run_window_bytes = std::size_t{32} << 10;

// Whether every run can hold a descriptor open while it is read.
bool descriptors_for(std::size_t runs);

// About how many rows the first run has, from the length of its first row;
// 0 when it has none or fails to read, and the most there can be for a
// pipe or a compressed run, whose bytes would have to be read first.
std::size_t guess_rows(const std::vector<std::string>& files, run_bytes& bytes);

}  // namespace quenlay
