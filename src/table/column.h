// A named column of typed cells, stored by kind: no variant per cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/cell.h"
#include "table/growable_bytes.h"

namespace quenlay {

// A text column's bytes, one growing buffer. A large one is a mapping of
// its own that grows in place (mremap) rather than by copying, so that a
// column of tens of megabytes has each byte written once.
class text_bytes {
 public:
  text_bytes() = default;
  explicit text_bytes(std::string_view text) { append(text); }
  text_bytes(const text_bytes& other) : text_bytes(other.view()) {}
  text_bytes(text_bytes&& other) noexcept
      : storage_(std::move(other.storage_)), size_(std::exchange(other.size_, 0)) {}
  text_bytes& operator=(text_bytes other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(size_, other.size_);
    return *this;
  }

  const char* data() const { return storage_.data(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {storage_.data(), size_}; }

  void append(std::string_view text) {
    if (storage_.capacity() - size_ < text.size()) grow(text.size());
    if (!text.empty()) std::memcpy(storage_.data() + size_, text.data(), text.size());
    size_ += text.size();
  }

 private:
  void grow(std::size_t more);

  growable_bytes storage_;
  std::size_t size_ = 0;
};

// Texts of a column, packed into one buffer. Cell i spans
// [end(i - 1), end(i)); a missing cell is flagged in the top bit of its end.
// A constant column (every cell the same present text) stores that text once.
class text_cells {
 public:
  static text_cells constant(std::string text, std::size_t rows);

  std::size_t size() const { return constant_ ? rows_ : ends_.size(); }
  bool is_constant() const { return constant_; }
  bool missing(std::size_t i) const { return !constant_ && (ends_[i] & missing_bit) != 0; }
  std::string_view at(std::size_t i) const;

  void push(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }
  void push_missing() { ends_.push_back(bytes_.size() | missing_bit); }
  // Appends the cells of `other`, which is not constant.
  void append(const text_cells& other);
  // Room for `cells` cells' ends; the texts' bytes grow as they come.
  void reserve(std::size_t cells) { ends_.reserve(cells); }

  // Where cells [0, rows) are stored: their ends, and their bytes. Reading
  // cell `rows` still needs the end before it, which is not among them.
  struct storage {
    std::span<const std::uint64_t> ends;
    std::string_view bytes;
  };
  storage storage_below(std::size_t rows) const {
    if (constant_ || rows == 0) return {};
    return {{ends_.data(), rows - 1}, {bytes_.data(), start(rows)}};
  }

 private:
  static constexpr std::uint64_t missing_bit = std::uint64_t{1} << 63;
  std::uint64_t start(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1] & ~missing_bit; }

  text_bytes bytes_;
  std::vector<std::uint64_t> ends_;
  bool constant_ = false;
  std::size_t rows_ = 0;
};

// Booleans of a boolean_or_missing column use this value for a missing cell.
inline constexpr std::uint8_t missing_boolean = 2;

// A column's cells, stored by kind: only the vector of the column's kind is
// used.
struct column_cells {
  std::vector<std::int64_t> integers;  // kind::integer
  std::vector<double> reals;           // kind::real, NaN where missing
  std::vector<std::uint8_t> booleans;  // kind::boolean and kind::boolean_or_missing
  text_cells texts;                    // kind::text
};

// A named column of cells of one kind. A copy shares the cells instead of
// copying them, so the first run's statistics can stand both in its blocks
// and among its own columns at no cost; changing shared cells (own_cells)
// copies them first.
struct column {
  std::string name;
  kind type = kind::real;

  static column of_integers(std::string name, std::vector<std::int64_t> values);
  static column of_reals(std::string name, std::vector<double> values);
  static column of_booleans(std::string name, std::vector<std::uint8_t> values);
  static column of_texts(std::string name, text_cells values);

  const std::vector<std::int64_t>& integers() const { return cells().integers; }
  const std::vector<double>& reals() const { return cells().reals; }
  const std::vector<std::uint8_t>& booleans() const { return cells().booleans; }
  const text_cells& texts() const { return cells().texts; }
  // The cells, for changing: this column's alone from then on.
  column_cells& own_cells();

  // Whether the two columns hold the very same cells, not equal ones.
  bool shares_cells_with(const column& other) const { return cells_ == other.cells_; }
  // The columns holding these cells, this one included.
  long cell_holders() const { return cells_.use_count(); }
  const void* cells_address() const { return cells_.get(); }

  std::size_t size() const;
  bool missing(std::size_t row) const;
  cell at(std::size_t row) const;

 private:
  const column_cells& cells() const { return cells_ ? *cells_ : no_cells(); }
  static const column_cells& no_cells();

  std::shared_ptr<column_cells> cells_;  // null: no cells
};

// The cells of `source` at `rows`, in that order; a row of `no_row` gives a
// missing cell. A missing cell turns an integer column real and a boolean one
// boolean_or_missing.
inline constexpr std::size_t no_row = std::numeric_limits<std::size_t>::max();
column gather(const column& source, const std::vector<std::size_t>& rows);

// The first `rows` cells of `source`, followed by missing cells if it is
// shorter. Consumes `source`, so a column of the right length is only moved.
column fit_to_rows(column source, std::size_t rows);

inline bool is_missing_real(double v) {
  return v != v;
}
inline constexpr double missing_real = std::numeric_limits<double>::quiet_NaN();

}  // namespace quenlay
