// Splits run-file bytes into records and fields: the first reading stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "table/utf8.h"

namespace quenlay {

// The failure for the byte of `data` at `offset` that is not valid UTF-8.
error invalid_utf8_error(const std::string& path, std::string_view data, std::size_t offset);

// Walks the records of a comma-separated text. Lines end with LF, CR LF or
// CR; blank lines (spaces and tabs only) are skipped but counted. A quoted
// field may span lines; those line breaks are not counted.
class scanner {
 public:
  // `path` only names the source in diagnostics; `data` must outlive this.
  // A byte-order mark in front is skipped. With `check_utf8`, the bytes are
  // checked to be UTF-8 as they are scanned (all of them by the time next()
  // returns false), and the first invalid one throws.
  scanner(std::string_view data, std::string path, bool check_utf8 = false);
  // Reads from `start`, where a record begins, for a range of the rows:
  // nothing there is taken for a byte-order mark, and positions stay
  // offsets in `data` (line numbers do not: they count from `start`).
  scanner(std::string_view data, std::string path, bool check_utf8, std::size_t start);

  // Reads the next non-blank record; false at the end of the data. Throws if
  // a quoted field is never closed.
  bool next();

  // The fields of the record just read, unquoted. Valid until next().
  std::span<const std::string_view> fields() const { return {fields_.data(), field_count_}; }
  // The 1-based line on which the record just read begins.
  std::size_t line() const { return record_line_; }
  // Offset just past the record just read.
  std::size_t position() const { return static_cast<std::size_t>(pos_ - begin_); }
  // With `check_utf8`, checks every byte before position() now, as the
  // end of the data would: for a reading that stops before it.
  void check_utf8_so_far() {
    if (check_utf8_) check_utf8_to(pos_);
  }

 private:
  // Where the scan of a record stands. next() keeps it in a local, so that
  // the compiler can hold it in registers: as members, every field stored
  // could alias it and force a reload. The slow paths change a copy, so
  // that the loop's own never has its address taken.
  struct cursor {
    const char* p;          // the next byte to read
    const char* mask_base;  // start of the 64 bytes that `mask` describes
    std::uint64_t mask;     // their delimiters, a bit each
    std::size_t count;      // fields of the record so far
  };
  // A delimiter found past the cursor's mask, and the mask it was found in.
  struct found {
    const char* stop;
    const char* mask_base;
    std::uint64_t mask;
  };
  const char* next_delimiter(cursor& c);
  [[gnu::noinline]] found delimiter_after_mask(const char* p, const char* base, std::uint64_t mask);
  std::uint64_t mask_at(const char* p);
  void check_block(const char* base, bool ascii);
  void check_utf8_to(const char* limit);
  [[gnu::noinline]] void read_quoted(cursor& c);
  const char* skip_line_end(const char* p) const;
  // Fields are stored in a vector kept at its largest size, so that adding
  // one is a store and a count unless the vector must grow.
  void add_field(cursor& c, std::string_view field) {
    if (c.count == fields_.size()) [[unlikely]]
      grow_fields();
    fields_[c.count++] = field;
  }
  [[gnu::noinline]] void grow_fields();

  const char* begin_;
  const char* pos_;
  const char* end_;
  std::string path_;
  bool check_utf8_;
  const char* checked_;  // the bytes before it are valid UTF-8
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
  std::vector<std::string_view> fields_;
  std::size_t field_count_ = 0;
  // Between records: delimiter bits for the 64 bytes from mask_base_.
  const char* mask_base_ = nullptr;
  std::uint64_t mask_ = 0;
  // Quoted fields whose text is not one stretch of the input (doubled quotes,
  // text after the closing quote) are unquoted into scratch_.
  struct unquoted {
    std::size_t field, offset, size;
  };
  std::string scratch_;
  std::vector<unquoted> unquoted_;
};

// The line (as scanner counts them) holding the byte at `offset`.
std::size_t line_of_offset(std::string_view data, std::size_t offset);

}  // namespace quenlay
