// The text of a table's cells, written straight into blocks that are
// handed out as they fill: shared by the ways a keyed table becomes text.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "table/real_text.h"
#include "table/table_text.h"

namespace quenlay {

namespace text_detail {

inline bool needs_quotes(std::string_view text) {
  for (char c : text) {
    // A bare CR ends a record for most readers, as an LF does.
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// Writes `text` at out, which has room for 2 * size bytes, with every
// double quote doubled.
inline char* write_doubling_quotes(char* out, std::string_view text) {
  for (char c : text) {
    if (c == '"') *out++ = '"';
    *out++ = c;
  }
  return out;
}

// Writes `text` as one field at out, which has room for 2 * size + 2 bytes.
inline char* write_field(char* out, std::string_view text) {
  if (!needs_quotes(text)) {
    // An empty text of a column of empty texts may have no bytes at all.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  *out++ = '"';
  out = write_doubling_quotes(out, text);
  *out++ = '"';
  return out;
}

// Output formed in one large block and handed to `flush` whenever it fills;
// cells are written straight into it.
class block_writer {
 public:
  block_writer(std::size_t block, const text_sink& flush)
      : bytes_(std::make_unique_for_overwrite<char[]>(block)),
        size_(block),
        flush_(flush),
        long_text_(std::max<std::size_t>(block / 4, 1)) {}

  // Room for `n` more bytes at the returned cursor.
  char* room(char* cursor, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cursor) >= n) [[likely]]
      return cursor;
    return flush_for(cursor, n);
  }
  char* begin() { return bytes_.get(); }
  // Counts the blocks handed out, so that a position recorded in the block
  // is known to be still there.
  std::size_t flushes() const { return flushes_; }
  std::size_t offset(const char* cursor) const {
    return static_cast<std::size_t>(cursor - bytes_.get());
  }
  const char* at(std::size_t offset) const { return bytes_.get() + offset; }
  void finish(char* cursor) {
    flush_(std::string_view(bytes_.get(), static_cast<std::size_t>(cursor - bytes_.get())));
  }

  char* text(char* out, std::string_view text) {
    if (text.size() < long_text_) [[likely]]
      return write_field(room(out, 2 * text.size() + 2), text);
    return write_long_text(out, text);
  }

 private:
  [[gnu::noinline]] char* flush_for(char* cursor, std::size_t n) {
    flush_(std::string_view(bytes_.get(), static_cast<std::size_t>(cursor - bytes_.get())));
    ++flushes_;
    // What was in the block is written: a larger one need not keep it.
    if (size_ < n) {
      bytes_ = std::make_unique_for_overwrite<char[]>(n);
      size_ = n;
    }
    end_ = bytes_.get() + size_;
    return bytes_.get();
  }

  // A text too long to copy whole goes through the block in pieces, so
  // that a huge field (a header name of hundreds of megabytes) does not
  // grow the block to twice its size.
  [[gnu::noinline]] char* write_long_text(char* out, std::string_view text) {
    bool quoted = needs_quotes(text);
    if (quoted) {
      out = room(out, 1);
      *out++ = '"';
    }
    while (!text.empty()) {
      std::string_view piece = text.substr(0, long_text_);
      out = room(out, 2 * piece.size());
      if (quoted) {
        out = write_doubling_quotes(out, piece);
      } else {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
      }
      text.remove_prefix(piece.size());
    }
    if (quoted) {
      out = room(out, 1);
      *out++ = '"';
    }
    return out;
  }

  // Not cleared first: a small master touches only the pages it fills.
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  char* end_ = bytes_.get() + size_;
  const text_sink& flush_;
  std::size_t long_text_;  // texts of this size or more go in pieces
  std::size_t flushes_ = 0;
};

// Writes a cell of `source` at `at`, which has room for max_real_chars
// bytes (a text makes its own room), as the master writes a cell of its kind:
// a copied real is formed again, which gives the same text.
inline char* write_cell(block_writer& w, char* at, const cell_source& source, std::uint64_t word,
                        std::size_t row) {
  switch (source.act) {
    case action::nothing:
      return at;
    case action::integer: {
      // Counts and flags are mostly one digit.
      auto v = std::bit_cast<std::int64_t>(word);
      if (static_cast<std::uint64_t>(v) < 10) {
        *at = static_cast<char>('0' + v);
        return at + 1;
      }
      return std::to_chars(at, at + 24, v).ptr;
    }
    case action::real:
    case action::real_kept:
    case action::real_copy:
      return format_real(at, std::bit_cast<double>(word));
    case action::boolean: {
      std::uint8_t b = static_cast<std::uint8_t>(word);
      if (b == missing_boolean) return at;
      std::memcpy(at, b != 0 ? "True" : "False", b != 0 ? 4 : 5);
      return at + (b != 0 ? 4 : 5);
    }
    case action::text:
      if (source.texts->missing(row)) return at;
      return w.text(at, source.texts->at(row));
  }
  return at;
}

}  // namespace text_detail

}  // namespace quenlay
