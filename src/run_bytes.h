// Each run's bytes, read once and kept for every pass over the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "table/byte_buffer.h"
#include "table/input.h"

namespace quenlay {

// A regular file smaller than this is read rather than mapped where many
// runs are read at once: with threads sharing the address space, mapping
// and unmapping a small file costs more than reading it.
inline constexpr std::size_t read_not_mapped_below = std::size_t{1} << 20;

// A file is mapped and costs only the pages being read; a pipe or a
// compressed run is held in memory, or once large in a temporary file
// (read_input). Threads may ask for different runs at once.
class run_bytes {
 public:
  // With `windowed` (under an address-space limit), a large plain file is
  // mapped only while one pass reads it, and read through a window after.
  explicit run_bytes(const std::vector<std::string>& files, bool windowed = false);
  // Run i's bytes, read now unless they were; `populate` and `read_below`
  // as for read_input. Running out of memory names the run.
  byte_buffer& of(std::size_t i, bool populate, std::size_t read_below = 0);
  // Throws "the file changed while it was read" where run i's file, still
  // mapped, is no longer the file it was when mapped: for when a reading of
  // the run has read its last byte. Bytes read into memory were checked then.
  void check_unchanged(std::size_t i) const;
  // Throws "the file changed while it was read" where run i, read again
  // after its bytes were given back, is opened as `now` but was another file
  // or another content at its first reading: a run read in several passes
  // must be the same in all.
  void check_same_as_first(std::size_t i, const std::optional<file_identity>& now);
  // Gives run i's bytes back. The buffer serves the next run read, so that
  // runs read one after another touch its memory once.
  void drop(std::size_t i);
  // Whether run i's bytes, once dropped, can be read again as they were:
  // a plain file's, not a pipe's or a decompressed run's.
  bool can_read_again(std::size_t i) const { return plain_file_size(i).has_value(); }
  // The size of run i's file where it is such a plain file.
  std::optional<std::uint64_t> plain_file_size(std::size_t i) const;
  // Whether run i is read through a window once its first pass is done
  // (dropped then), rather than kept mapped for the passes after.
  bool read_through_window(std::size_t i) const;

 private:
  const std::vector<std::string>& files_;
  bool windowed_ = false;
  std::vector<std::unique_ptr<byte_buffer>> buffers_;
  // Each plain run's identity at its first mapping, for the readings after.
  std::vector<std::optional<file_identity>> first_seen_;
  std::mutex first_seen_mutex_;  // runs are mapped on several threads at once
  // A run whose reading failed fails alike when asked for again: a pipe
  // cannot be read from its start a second time.
  std::vector<std::exception_ptr> failures_;
  std::unique_ptr<byte_buffer> spare_;
  std::mutex spare_mutex_;  // runs are read on several threads at once
};

}  // namespace quenlay
