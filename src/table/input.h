// Getting a run file's bytes: plain, from a pipe, or decompressed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "table/growable_bytes.h"

namespace quenlay {

// A leading "~" or "~user" replaced by that home directory; anything else,
// and an unknown user, as typed.
std::string expand_home(const std::string& path);

// What tells a file apart from the one it was: device, inode, size and
// modification time.
struct byte_buffer_identity {
  unsigned long device = 0, inode = 0;
  long long size = 0, seconds = 0, nanoseconds = 0;
  bool operator==(const byte_buffer_identity&) const = default;
};

// The bytes of one run file: a regular file is mapped into memory, which
// spares copying it; anything else is read into a growable buffer whose new
// room is left uninitialised (reading fills it at once). A large buffer grows
// without being copied, so a run read into it costs about its own size in
// memory, however it grew. Reused from one run to the next, the buffer's
// pages are touched once.
class byte_buffer {
 public:
  byte_buffer() = default;
  byte_buffer(const byte_buffer&) = delete;
  byte_buffer& operator=(const byte_buffer&) = delete;
  ~byte_buffer() { clear(); }

  std::string_view view() const {
    return mapped_ != nullptr ? std::string_view(mapped_, mapped_size_)
                              : std::string_view(bytes_.data(), size_);
  }
  // Empties the buffer and drops any mapping.
  void clear();
  // Maps `size` bytes of the regular file `fd`; false if that fails. With
  // `populate`, its pages are read in at once, which is quicker when all of
  // them are read next; without, they come as they are read.
  bool map(int fd, std::size_t size, bool populate = true);
  bool mapped() const { return mapped_ != nullptr; }
  // Reads in every page of a mapping now, as map() with `populate` does.
  void populate();
  // Gives back the pages of a mapping that lie wholly before `offset`: they
  // are read in again if touched, so resident memory stays a window.
  void release_before(std::size_t offset);
  // Gives back the pages of a mapping that lie wholly inside [begin, end):
  // for ranges of a run read by several threads at once.
  void release_range(std::size_t begin, std::size_t end) const;
  // Reads in the pages of a mapping that lie in [begin, end) now, in one
  // call rather than a fault every few pages: for a window read next.
  void populate_range(std::size_t begin, std::size_t end) const;
  // Gives back every page of a mapping, for another reading from the start.
  void reread();
  // Whether the mapped file at `path` is no longer the file, of the size
  // and the modification time, that was mapped; false for bytes read.
  bool changed(const std::string& path) const;
  // Names this buffer's file as the one being read, for a bus error.
  void make_current(const char* path) const;
  // At least `n` bytes of room after the bytes read so far, returned for
  // filling; there may be more (room_size()). Throws std::bad_alloc when
  // memory runs out.
  char* room(std::size_t n);
  std::size_t room_size() const { return bytes_.capacity() - size_; }
  // Counts `n` bytes written into room() as data.
  void commit(std::size_t n) {
    size_ += n;
    if (size_ >= spill_from_) spill();
  }
  // From `bytes` read on, keeps the bytes in an unnamed temporary file
  // instead of memory, mapped once complete (seal): for bytes kept a while,
  // that only the pages being read should cost. `name` names the bytes'
  // source in diagnostics.
  void spill_beyond(std::size_t bytes, const std::string& name);
  // Ends the filling: spilled bytes are mapped from then on.
  void seal();

 private:
  growable_bytes bytes_;
  std::size_t size_ = 0;
  const char* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  std::size_t released_ = 0;       // bytes from the start given back
  byte_buffer_identity identity_;  // of the mapped file
  // Spilling: the threshold, the temporary file and the bytes in it.
  void spill();
  std::size_t spill_from_ = static_cast<std::size_t>(-1);
  std::string spill_name_;
  int spill_fd_ = -1;
  std::size_t spilled_ = 0;
  bool own_file_ = false;  // the mapping is of the temporary file
};

// The path of the file mapped at this moment, or null: a mapped file that
// shrinks while it is read raises SIGBUS, and the handler names the file.
const char* mapped_path();

// Whether read_input decompresses the file that `path` names, by its ending.
bool is_compressed(const std::string& path);

// The whole content of the file that `path` names, read once from start to
// end (so a pipe serves), into `into` (cleared first); "-" is standard input. Endings ".gz",
// ".bz2",
// ".xz" and ".zip" (any case) are decompressed; a zip must hold exactly one
// file. Diagnostics give the path as typed. Running out of memory, whether
// here or in a decompressor, is std::bad_alloc, which the caller names.
// With `populate` false, a mapped file's pages are read only as they are
// touched (byte_buffer::map), and bytes that cannot be mapped (a pipe, a
// compressed run) go to an unnamed temporary file once large, so that bytes
// kept for a second reading cost memory only for the pages being read.
// `spill_from` is the size from which they do. A regular file smaller than
// `read_below` is read rather than mapped: with threads sharing the address
// space, mapping and unmapping a small file costs more than reading it.
inline constexpr std::size_t spilled_from = std::size_t{64} << 20;
void read_input(const std::string& path, byte_buffer& into, bool populate = true,
                std::size_t spill_from = spilled_from, std::size_t read_below = 0);

}  // namespace quenlay
