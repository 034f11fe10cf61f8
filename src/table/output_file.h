// The file that a new master is written to: filled beside its target and
// renamed over it only when complete, so the target is replaced whole or not
// at all. On Linux it is filled without a name and named only once complete,
// so that even a killed process leaves no half-written file behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlay {

class output_file {
 public:
  // Creates a new file next to `path`, never reusing an existing name. An
  // existing regular file at `path` gives the new one its permission bits
  // (on commit); otherwise the new file has those of any new file.
  explicit output_file(const std::string& path);
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  // Without commit(), removes the file: a failure leaves nothing behind.
  ~output_file();

  // Writes 64 KiB a call, or with `whole` all of `data` in one call: the
  // text that threads formed is written by one, whose calls then cost most
  // (a tall master went from 0.86 to 0.54 s of writing in 1 MiB calls).
  void write(std::string_view data, bool whole = false);
  // Sets aside blocks for about `estimate` bytes more, which the rest of the
  // master cannot pass `bound` (see bytes_to_set_aside), where the
  // filesystem has room and can: writes that find their blocks allocated
  // cost less (a master of 321 MB written by 1 MiB calls: 178-205 ms,
  // 139-160 ms so). commit() cuts the file back to what was written.
  void reserve(std::uint64_t estimate, std::uint64_t bound);
  // Names the file if it has no name yet, closes it and renames it over the
  // target. The rename is the merge's commit point: output_in_place() is
  // true from then on.
  void commit();

 private:
  bool open_unnamed(mode_t mode);
  void open_named(mode_t mode);
  void name_unnamed();
  std::string temp_name(int attempt) const;

  std::string target_;
  std::string dir_;      // the target's directory, with its slash, or empty
  std::string temp_;     // the file's temporary name, once it has one
  std::string fd_link_;  // "/proc/self/fd/N" while the file has no name
  std::uint64_t salt_ = 0;
  std::optional<mode_t> kept_mode_;  // the replaced file's permission bits
  int fd_ = -1;
  bool committed_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t reserved_ = 0;  // the end of the blocks asked to be set aside
};

// The bytes to set aside for the rest of a master estimated at `estimate`
// bytes and at most `bound`, with `free_bytes` free on its filesystem: no
// more than either, and never the last 5% of the free space or 64 MiB,
// whichever is more.
std::uint64_t bytes_to_set_aside(std::uint64_t estimate, std::uint64_t bound,
                                 std::uint64_t free_bytes);

// The name of the file that an output_file is filling, while it has one (an
// unnamed file gets one only when complete), or null: a signal handler may
// remove it when the run is interrupted.
const char* unfinished_output();

// Whether a master has been renamed over its target, once any rename under
// way on another thread has ended: the merge has then succeeded, and an
// interrupt that arrives after must not fail it. Safe in a signal handler.
bool output_in_place();

}  // namespace quenlay
