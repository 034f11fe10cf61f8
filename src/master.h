// Building the master, in memory or streamed from the runs' bytes. When
// memory is short for the runs, the first run's IDs are its row numbers and
// every run has as many numbered rows, master row i is row i of every run:
// a first pass settles every column's kind and every failure that can come
// before writing, and a second pass writes the master a piece of rows at a
// time, so that memory holds pieces, not runs. Otherwise every run is read
// whole and the master is built in memory, which is quicker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "table/input.h"
#include "table/reader.h"
#include "table/writer.h"

namespace quenlay {

class progress;

// Each run's bytes, read once and kept for a second reading: a file is
// mapped and costs only the pages being read; a pipe or a compressed run is
// held in memory, or once large in a temporary file (read_input).
// Threads may ask for different runs at once.
class run_bytes {
 public:
  explicit run_bytes(const std::vector<std::string>& files);
  // Run i's bytes, read now unless they were; `populate` and `read_below`
  // as for read_input.
  byte_buffer& of(std::size_t i, bool populate, std::size_t read_below = 0);
  // Gives run i's bytes back. The buffer serves the next run read, so that
  // runs read one after another touch its memory once.
  void drop(std::size_t i);

 private:
  const std::vector<std::string>& files_;
  std::vector<std::unique_ptr<byte_buffer>> buffers_;
  // A run whose reading failed fails alike when asked for again: a pipe
  // cannot be read from its start a second time.
  std::vector<std::exception_ptr> failures_;
  std::unique_ptr<byte_buffer> spare_;
  std::mutex spare_mutex_;  // runs are read on several threads at once
};

// Runs smaller than this are read whole in the first pass, and cut into
// pieces in the second (bench/README.md).
inline constexpr std::size_t read_whole_below = std::size_t{1} << 20;

// The fewest rows in a piece but the last, so that a piece's columns cost
// little beside its cells.
inline constexpr std::size_t min_piece_rows = 1024;

// What the first pass settled, for the second.
struct stream_plan {
  std::vector<run_survey> surveys;
  // A small run is read whole in the first pass, as it would be in memory,
  // and cut into pieces in the second: scanning it twice would cost more
  // than it holds. Empty for the others.
  std::vector<std::optional<table>> whole;
  std::vector<std::string> warnings;  // for later runs whose IDs are not their row numbers
};

// The first pass, run by run in order, failing as reading the runs whole
// would; the assembly's failures come from stream_master, before it
// writes. Nothing when the master must be built in memory instead (a run
// whose rows are labelled, a first run whose "ID" is not 0, 1, 2, ... or
// that has no rows, runs of different lengths), as soon as a run shows it.
// Runs under `whole_below` bytes are read whole.
// On several `threads`, the runs are surveyed at once.
std::optional<stream_plan> plan_stream(const std::vector<std::string>& files, run_bytes& bytes,
                                       progress& shown, std::size_t whole_below = read_whole_below,
                                       std::size_t threads = 1);

// What streaming on a guess of the kinds came to: the master written; the
// guess shown wrong, or a failure met, which the survey then settles; or
// runs that cannot be streamed (labelled, of other lengths, a first run
// whose "ID" is not 0, 1, 2, ... or that has no rows), which are then built
// in memory. Nothing is written but for the first.
enum class guessed { written, wrong, not_streamed };

// The master streamed in a single pass, on the guess that every column
// keeps the kind that its first piece of rows settles, as the runs of an
// analysis do. Each piece is typed as the first and checked to be so; the
// bytes written, by the writer that `make_writer` makes, are then those
// that the two passes write. `warnings` gains those of later runs whose IDs
// are not their row numbers. Pieces of `piece_rows` rows, or with 0 of
// about 8 MiB of input, told by `total_bytes`, about the runs' size.
guessed stream_in_one_pass(const std::vector<std::string>& files, std::uint64_t total_bytes,
                           run_bytes& bytes,
                           const std::function<std::unique_ptr<piece_writer>()>& make_writer,
                           std::vector<std::string>& warnings, std::size_t piece_rows = 0);

// The second pass: the master, written to `out` a piece of `piece_rows`
// rows at a time (0: about 8 MiB of input on one thread, 1 MiB on
// several). A run that is not what the first pass read, or whose fields
// do not keep to its kinds, fails with "the file changed while it was
// read". On several `threads`, many narrow pieces are each formed, text
// and all, by a thread and written in order; otherwise a piece's runs are
// read at once and `out` forms it on its own threads.
void stream_master(const std::vector<std::string>& files, stream_plan plan, run_bytes& bytes,
                   piece_writer& out, std::size_t piece_rows = 0, std::size_t threads = 1);

// About how many rows the first run has, from the length of its first row;
// 0 when it has none or fails to read, and the most there can be for a
// pipe or a compressed run, whose bytes would have to be read first.
std::size_t guess_rows(const std::vector<std::string>& files, run_bytes& bytes);

// The rows of each run that the kinds are guessed from.
inline constexpr std::size_t guessed_from_rows = 4096;

// The two passes on `threads` threads, the first only counting, marking
// and numbering the rows, with every column's kind guessed from the runs'
// first rows: the second checks every piece against the guess, and writes
// what the two passes write when it holds. As stream_in_one_pass otherwise;
// `piece_rows` as for stream_master.
guessed stream_with_guessed_kinds(const std::vector<std::string>& files, run_bytes& bytes,
                                  progress& shown,
                                  const std::function<std::unique_ptr<piece_writer>()>& make_writer,
                                  std::size_t threads, std::vector<std::string>& warnings,
                                  std::size_t piece_rows = 0);

// The master built in memory from every run read whole, keyed and
// assembled: for runs that cannot be streamed, and the same master that
// streaming writes for those that can. Runs already read are not read
// again. `warnings` gains one for each later run whose IDs are not its row
// numbers.
// Runs are read on up to `threads` threads.
table master_in_memory(const std::vector<std::string>& files, run_bytes& bytes, progress& shown,
                       std::vector<std::string>& warnings, std::size_t threads = 1);

// Which columns each run gives: the first all, with the statistics; the
// others the statistics alone.
const column_selection& first_run_columns();
const column_selection& later_run_columns();

}  // namespace quenlay
