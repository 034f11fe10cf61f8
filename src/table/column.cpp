/*
 * Builds columns from whole vectors, reads single cells back, and derives new columns by picking
 * rows from old ones. The column's kind decides which vector of the shared cell storage is used,
 * so each reader switches on it first. Changes go through own_cells, which separates shared
 * storage before handing it out. Row numbers are not checked against the size, so callers must
 * keep them in range; gather alone also takes no_row.
 */
#include "table/column.h"

#include <algorithm>
#include <utility>

namespace quenlay {

void text_bytes::grow(std::size_t more) {
  // Doubling keeps many small appends cheap, while one large text gets all it needs: with capacity
  // 64 and 60 bytes used, 10 more give 128, but 200 more give 260.
  storage_.reserve(size_, std::max({size_ + more, 2 * storage_.capacity(), std::size_t{64}}));
}

text_cells text_cells::constant(std::string text, std::size_t rows) {
  text_cells t;
  t.bytes_ = text_bytes(text);
  t.constant_ = true;
  t.rows_ = rows;
  return t;
}

// After pushing "ab", a missing cell and "c", the ends are 2, 2 with the top bit set, and 3, so
// cell 2 spans [2, 3). The flag must be masked off both ends; a missing cell reads as empty text.
std::string_view text_cells::at(std::size_t i) const {
  if (constant_) return bytes_.view();
  std::uint64_t from = start(i);
  std::uint64_t to = ends_[i] & ~missing_bit;
  return bytes_.view().substr(from, to - from);
}

void text_cells::append(const text_cells& other) {
  // Taken before the bytes are appended, since it is the shift for the other cells' ends. Adding
  // it leaves the missing flag in the top bit as it was.
  std::uint64_t base = bytes_.size();
  bytes_.append(other.bytes_.view());
  ends_.reserve(ends_.size() + other.ends_.size());
  for (std::uint64_t end : other.ends_)
    ends_.push_back(end + base);
}

column column::of_integers(std::string name, std::vector<std::int64_t> values) {
  column c;
  c.name = std::move(name);
  c.type = kind::integer;
  c.own_cells().integers = std::move(values);
  return c;
}

column column::of_reals(std::string name, std::vector<double> values) {
  column c;
  c.name = std::move(name);
  c.type = kind::real;
  c.own_cells().reals = std::move(values);
  return c;
}

column column::of_booleans(std::string name, std::vector<std::uint8_t> values) {
  column c;
  c.name = std::move(name);
  c.type = kind::boolean;
  for (std::uint8_t v : values) {
    if (v == missing_boolean) {
      c.type = kind::boolean_or_missing;
      break;
    }
  }
  c.own_cells().booleans = std::move(values);
  return c;
}

column column::of_texts(std::string name, text_cells values) {
  column c;
  c.name = std::move(name);
  c.type = kind::text;
  c.own_cells().texts = std::move(values);
  return c;
}

// A reference kept from here while the column is copied would write into the copy's cells too, so
// call this again after a copy.
column_cells& column::own_cells() {
  if (!cells_) {
    cells_ = std::make_shared<column_cells>();
  } else if (cells_.use_count() > 1) {
    cells_ = std::make_shared<column_cells>(*cells_);
  }
  return *cells_;
}

const column_cells& column::no_cells() {
  static const column_cells none;
  return none;
}

std::size_t column::size() const {
  switch (type) {
    case kind::integer:
      return integers().size();
    case kind::real:
      return reals().size();
    case kind::boolean:
    case kind::boolean_or_missing:
      return booleans().size();
    case kind::text:
      return texts().size();
  }
  return 0;
}

bool column::missing(std::size_t row) const {
  switch (type) {
    case kind::integer:
    case kind::boolean:
      return false;
    case kind::real:
      return is_missing_real(reals()[row]);
    case kind::boolean_or_missing:
      return booleans()[row] == missing_boolean;
    case kind::text:
      return texts().missing(row);
  }
  return true;
}

// The text is a view into the column's storage, valid only while those cells live unchanged.
cell column::at(std::size_t row) const {
  cell c;
  c.type = type;
  c.missing = missing(row);
  if (c.missing) return c;
  switch (type) {
    case kind::integer:
      c.integer = integers()[row];
      break;
    case kind::real:
      c.real = reals()[row];
      break;
    case kind::boolean:
    case kind::boolean_or_missing:
      c.boolean = booleans()[row] != 0;
      break;
    case kind::text:
      c.text = texts().at(row);
      break;
  }
  return c;
}

column gather(const column& source, const std::vector<std::size_t>& rows) {
  // Known before any cell is stored, because a single no_row decides the kind of the whole result.
  bool any_missing = false;
  for (std::size_t r : rows)
    any_missing |= r == no_row;
  column out;
  out.name = source.name;
  column_cells& into = out.own_cells();
  // Found once: the loops below would otherwise look the storage up by row.
  const std::vector<std::int64_t>& integers = source.integers();
  const std::vector<double>& reals = source.reals();
  const std::vector<std::uint8_t>& booleans = source.booleans();
  const text_cells& texts = source.texts();
  switch (source.type) {
    case kind::integer:
      if (!any_missing) {
        out.type = kind::integer;
        into.integers.reserve(rows.size());
        for (std::size_t r : rows)
          into.integers.push_back(integers[r]);
        break;
      }
      out.type = kind::real;
      into.reals.reserve(rows.size());
      for (std::size_t r : rows) {
        // Integers beyond 2^53 in magnitude may be rounded here.
        into.reals.push_back(r == no_row ? missing_real : static_cast<double>(integers[r]));
      }
      break;
    case kind::real:
      out.type = kind::real;
      into.reals.reserve(rows.size());
      for (std::size_t r : rows)
        into.reals.push_back(r == no_row ? missing_real : reals[r]);
      break;
    case kind::boolean:
    case kind::boolean_or_missing:
      out.type = any_missing ? kind::boolean_or_missing : source.type;
      into.booleans.reserve(rows.size());
      for (std::size_t r : rows) {
        into.booleans.push_back(r == no_row ? missing_boolean : booleans[r]);
      }
      break;
    case kind::text:
      out.type = kind::text;
      // Row 0 stands for every row of a constant column, so the result needs one copy of the text
      // however many rows are picked.
      if (texts.is_constant() && !any_missing) {
        into.texts = text_cells::constant(std::string(texts.at(0)), rows.size());
        break;
      }
      for (std::size_t r : rows) {
        if (r == no_row || texts.missing(r)) {
          into.texts.push_missing();
        } else {
          into.texts.push(texts.at(r));
        }
      }
      break;
  }
  return out;
}

column fit_to_rows(column source, std::size_t rows) {
  if (source.size() == rows) return source;
  std::vector<std::size_t> index(rows);
  for (std::size_t i = 0; i < rows; ++i)
    index[i] = i < source.size() ? i : no_row;
  return gather(source, index);
}

}  // namespace quenlay
