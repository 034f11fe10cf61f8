// A regular file read through a window of its bytes with pread: the window
// ends just after a line feed or at the file's end, so that it never cuts a
// line, and its buffer is reused as it moves on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "table/byte_buffer.h"
#include "table/descriptor.h"
#include "table/growable_bytes.h"

namespace quenlay {

class file_window {
 public:
  // Opens the regular file at `path` (as typed: a leading "~" expanded),
  // failing as read_input does; the window is empty until moved.
  explicit file_window(const std::string& path);
  file_window(file_window&&) noexcept = default;

  // The window: from offset() to just past a line feed, or to the file's end.
  std::string_view bytes() const { return {buffer_.data(), size_}; }
  std::uint64_t offset() const { return offset_; }
  // The file's size when opened: the bytes read go no further.
  std::uint64_t file_size() const { return file_size_; }
  // Whether the window reaches the file's end.
  bool at_end() const { return offset_ + size_ >= end_; }
  // Whether the file's last byte is a line feed: read apart from the window.
  bool ends_in_line_feed() const;
  // Moves the window to start at file offset `from` and reads so that it
  // holds at least `least` bytes, or reaches the file's end. Bytes already
  // read from `from` on are kept, not read again.
  void move_to(std::uint64_t from, std::size_t least);
  // Throws "the file changed while it was read" where the open file is no
  // longer as it was when opened.
  void check_unchanged() const;
  // The file's identity when opened, where it is a regular file.
  const std::optional<file_identity>& identity() const { return identity_; }
  // Closes the file and frees the buffer, the window left empty at the
  // file's end: for a file read to its end. Checks it first, as above.
  void close();

 private:
  void read_more(std::size_t room);

  std::optional<file_descriptor> file_;
  std::string path_;
  std::uint64_t file_size_ = 0;
  std::optional<file_identity> identity_;  // when opened
  std::uint64_t end_ = 0;                  // the file's size, or where reading met its end
  growable_bytes buffer_;
  std::uint64_t offset_ = 0;
  std::size_t size_ = 0;    // the window's bytes
  std::size_t filled_ = 0;  // bytes read: the window's, then part of a line
};

}  // namespace quenlay
