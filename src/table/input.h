// Getting a run file's bytes: plain, from a pipe, or decompressed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quenlay {

// A leading "~" or "~user" replaced by that home directory; anything else,
// and an unknown user, as typed.
std::string expand_home(const std::string& path);

// A growable byte buffer whose new room is left uninitialised, since reading
// fills it at once; reused from one run to the next, its pages are touched once.
class byte_buffer {
 public:
  std::string_view view() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // At least `n` bytes of room after size(), returned for filling.
  char* room(std::size_t n);
  std::size_t room_size() const { return capacity_ - size_; }
  // Counts `n` bytes written into room() as data.
  void commit(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The whole content of the file that `path` names, read once from start to
// end (so a pipe serves), into `into` (cleared first). Endings ".gz", ".bz2",
// ".xz" and ".zip" (any case) are decompressed; a zip must hold exactly one
// file. Diagnostics give the path as typed.
void read_input(const std::string& path, byte_buffer& into);

}  // namespace quenlay
