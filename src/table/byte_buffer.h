// The bytes of one run file, mapped or held in memory, and the name a bus
// error gives while a mapping's pages are read.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "table/growable_bytes.h"

namespace quenlay {

// What tells a file apart from the one it was: device, inode, size, and
// modification and change times to the nanosecond; and its links, whose
// number changes the change time too.
struct file_identity {
  unsigned long device = 0, inode = 0, links = 0;
  long long size = 0, seconds = 0, nanoseconds = 0, change_seconds = 0, change_nanoseconds = 0;
  // Whether the file, as `earlier` was, has been written or had its times
  // set since. A file renamed over, or linked, changes its change time alone.
  bool changed_since(const file_identity& earlier) const;
};

// The identity of the open file `fd` now; nothing where it cannot be had.
std::optional<file_identity> identity_of(int fd);
file_identity identity_of(const struct stat& st);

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
  // them are read next; without, they come as they are read. The file's
  // identity is taken first, for check_unchanged.
  bool map(int fd, std::size_t size, bool populate = true);
  bool mapped() const { return mapped_ != nullptr; }
  // Reads in every page of a mapping now, as map() with `populate` does.
  void populate();
  // Gives back the pages of a mapping that lie wholly before `offset`: they
  // are read in again if touched, so resident memory stays a window. An
  // offset before the pages given back so far starts another reading, whose
  // pages are given back anew.
  void release_before(std::size_t offset);
  // Gives back the pages of a mapping that lie wholly inside [begin, end):
  // for ranges of a run read by several threads at once.
  void release_range(std::size_t begin, std::size_t end) const;
  // Reads in the pages of a mapping that lie in [begin, end) now, in one
  // call rather than a fault every few pages: for a window read next.
  void populate_range(std::size_t begin, std::size_t end) const;
  // Gives back every page of a mapping, for another reading from the start.
  void give_back_all();
  // Throws "the file changed while it was read", naming `path`, where the
  // mapped file is no longer as it was when mapped; call it once a reading
  // of the mapping has ended. Bytes read into memory are never checked here.
  void check_unchanged(const std::string& path) const;
  // The mapped file's identity when mapped; nothing for bytes read.
  const std::optional<file_identity>& identity() const { return identity_; }
  // Names this buffer's file, if mapped, as the one this thread reads, for a
  // bus error; null, or a buffer not mapped, names none (see reading_file).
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
  // Calls `read(to, room)` for up to `room` more bytes at `to` until it gives
  // none, into all the room the buffer has, which grows only once it is
  // full. `expected` bytes, if known, take one call, and one more into the
  // byte left to see the end.
  template <typename Read>
  void fill(std::size_t expected, Read read) {
    std::size_t want = std::max<std::size_t>(expected + 1, 64 * 1024);
    for (;;) {
      char* to = room(want);
      std::size_t n = read(to, room_size());
      if (n == 0) break;
      commit(n);
      want = 1;
    }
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
  std::size_t released_ = 0;  // bytes from the start given back
  // The mapped file's identity when mapped, and a descriptor of it where
  // descriptors are to spare: its path may since name another file.
  std::optional<file_identity> identity_;
  int identity_fd_ = -1;
  void forget_identity();
  // Spilling: the threshold, the temporary file and the bytes in it.
  void spill();
  std::size_t spill_from_ = static_cast<std::size_t>(-1);
  std::string spill_name_;
  int spill_fd_ = -1;
  std::size_t spilled_ = 0;
  bool own_file_ = false;  // the mapping is of the temporary file
};

// The path of the file whose mapping this thread reads at this moment, or
// null: a mapped file that shrinks while it is read raises SIGBUS in the
// thread that touched the page, and the handler names the file.
const char* mapped_path();

// Names `path` as the file this thread reads while the guard lives, as
// make_current does, and puts back the thread's previous name when it goes.
// Made and destroyed on one thread; `path` must outlive the guard.
class reading_file {
 public:
  reading_file(const byte_buffer& buffer, const char* path);
  ~reading_file();
  reading_file(const reading_file&) = delete;
  reading_file& operator=(const reading_file&) = delete;

 private:
  const char* previous_;
};

}  // namespace quenlay
