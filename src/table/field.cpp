/*
 * Settles what a column holds from its fields, taken one at a time, in two forms that step through
 * matching states: kind_finder keeps only the state, while column_builder also stores the cells. A
 * missing cell or a field that does not fit moves the state on, to reals or to text, and no later
 * field moves it back; the builder converts its stored cells at the same step. Once typing fails
 * after a typed start, the builder only counts rows until restart_as_text and another pass. The
 * functions on settled kinds let parts of a column be typed apart and joined.
 */
#include "table/field.h"

#include <algorithm>
#include <cstddef>

#include "table/number.h"

namespace quenlay {

// The sizes listed here match the bits of could_be_missing, which callers test first: a marker of
// a new length needs both changed, or it is taken for an ordinary field.
bool is_missing_marker(std::string_view f) {
  switch (f.size()) {
    case 0:
      return true;
    case 2:
      return f == "NA";
    case 3:
      return f == "N/A" || f == "#NA" || f == "NaN" || f == "nan" || f == "n/a";
    case 4:
      return f == "<NA>" || f == "NULL" || f == "null" || f == "#N/A" || f == "-NaN" || f == "-nan";
    case 6:
      return f == "1.#IND";
    case 7:
      return f == "-1.#IND" || f == "1.#QNAN";
    case 8:
      return f == "-1.#QNAN" || f == "#N/A N/A";
    default:
      return false;
  }
}

// Leaves `value` as it was when the field is neither word.
bool parse_boolean(std::string_view field, bool& value) {
  using detail::equals_ignoring_case;
  if (equals_ignoring_case(field, "true")) {
    value = true;
    return true;
  }
  if (equals_ignoring_case(field, "false")) {
    value = false;
    return true;
  }
  return false;
}

// Turns each kind into a set of bits for the classes of field behind it and joins the sets.
// Integers with none give 1 | 16 = 17, integer and missing, which is whole_reals; integers with
// booleans give 1 | 4 = 5, a mix that no typed kind holds, so texts.
settled joined_kind(settled a, settled b) {
  enum : unsigned { integer = 1, real = 2, boolean = 4, text = 8, missing = 16 };
  auto classes = [](settled k) -> unsigned {
    switch (k) {
      case settled::none:
        return missing;
      case settled::integers:
        return integer;
      case settled::whole_reals:
        return integer | missing;
      case settled::reals:
        return real;
      case settled::booleans:
        return boolean;
      case settled::booleans_or_missing:
        return boolean | missing;
      case settled::texts:
        break;
    }
    return text;
  };
  unsigned all = classes(a) | classes(b);
  // Text and the mix of booleans with numbers are ruled out first, so that each test below need
  // only look at one class and at missing.
  if ((all & text) != 0 || ((all & boolean) != 0 && (all & (integer | real)) != 0))
    return settled::texts;
  if ((all & boolean) != 0)
    return (all & missing) != 0 ? settled::booleans_or_missing : settled::booleans;
  if ((all & real) != 0) return settled::reals;
  if ((all & integer) != 0) return (all & missing) != 0 ? settled::whole_reals : settled::integers;
  return settled::none;
}

// An integers part of a whole_reals column is not held alike, as its cells are integers and not
// doubles; nor is a whole_reals part of a reals column, where a "-0" has to become -0.0. A part
// with missing cells alone is already stored as reals, but not as booleans or texts.
bool holds_as(settled part, settled whole) {
  return part == whole || (part == settled::booleans && whole == settled::booleans_or_missing) ||
         (part == settled::none && (whole == settled::whole_reals || whole == settled::reals));
}

kind kind_of(settled k) {
  switch (k) {
    case settled::integers:
      return kind::integer;
    case settled::booleans:
      return kind::boolean;
    case settled::booleans_or_missing:
      return kind::boolean_or_missing;
    case settled::texts:
      return kind::text;
    case settled::none:
    case settled::whole_reals:
    case settled::reals:
      break;
  }
  return kind::real;
}

settled settled_of(kind k) {
  switch (k) {
    case kind::integer:
      return settled::integers;
    case kind::boolean:
      return settled::booleans;
    case kind::boolean_or_missing:
      return settled::booleans_or_missing;
    case kind::text:
      return settled::texts;
    case kind::real:
      break;
  }
  return settled::reals;
}

// An integer state turns at once; in the empty state the flag is kept, so that a first integer met
// later starts as whole_reals.
void kind_finder::add_missing() {
  has_missing_ = true;
  if (state_ == state::integer) state_ = state::whole_reals;
}

// column_builder's steps on the class alone: unshared, as the builder parses values to keep them.
void kind_finder::add_other(std::string_view field) {
  std::int64_t i;
  double d;
  bool negative, b;
  switch (state_) {
    case state::empty:
      if (quick_integer(field, i) || parse_integer(field, i, negative)) {
        state_ = has_missing_ ? state::whole_reals : state::integer;
      } else if (is_quick_real(field) || parse_real(field, d)) {
        state_ = state::real;
      } else if (parse_boolean(field, b)) {
        state_ = state::boolean;
      } else {
        state_ = state::text;
      }
      break;
    case state::integer:
    case state::whole_reals:
      if (quick_integer(field, i) || parse_integer(field, i, negative)) break;
      // A column begun with numbers does not try booleans: "1" and then "true" is text.
      state_ = is_quick_real(field) || parse_real(field, d) ? state::real : state::text;
      break;
    case state::real:
      if (!is_quick_real(field) && !parse_real(field, d)) state_ = state::text;
      break;
    case state::boolean:
      if (!parse_boolean(field, b)) state_ = state::text;
      break;
    case state::text:
      break;
  }
}

namespace {

// The kind that a column in state `s`, kind_finder's or column_builder's,
// settles on: the two step alike through the same states.
template <typename State>
settled settled_of(State s, bool has_missing) {
  if (s == State::empty) return settled::none;
  if (s == State::integer) return settled::integers;
  if (s == State::whole_reals) return settled::whole_reals;
  if (s == State::real) return settled::reals;
  // Only booleans need the flag: an integer column has already left its state for whole_reals at
  // its first missing cell.
  if (s == State::boolean) return has_missing ? settled::booleans_or_missing : settled::booleans;
  return settled::texts;  // text, and a builder's late text
}

}  // namespace

settled kind_finder::result() const {
  return settled_of(state_, has_missing_);
}

void column_builder::reserve(std::size_t rows) {
  // Kept until the column's kind is known: only that kind's storage is
  // reserved.
  reserved_rows_ = rows;
}

// In the empty state a cell is only counted in rows_, since its storage depends on a kind not yet
// known; start fills those rows in.
void column_builder::add_missing() {
  ++rows_;
  has_missing_ = true;
  switch (state_) {
    case state::empty:
    case state::late_text:
      break;
    case state::integer:
      // An integer column with a missing cell is real.
      integers_to_reals(false);
      reals_.push_back(missing_real);
      break;
    case state::whole_reals:
    case state::real:
      reals_.push_back(missing_real);
      break;
    case state::boolean:
      booleans_.push_back(missing_boolean);
      break;
    case state::text:
      texts_.push_missing();
      break;
  }
}

void column_builder::feed(std::span<const std::string_view> fields,
                          std::span<const target> targets) {
  // Fields that no target names are passed over.
  for (const target& t : targets) {
    if (t.field < fields.size()) {
      t.builder->add_inline(fields[t.field]);
    } else {
      t.builder->add_missing();
    }
  }
}

void column_builder::add(std::string_view field) {
  add_inline(field);
}

inline void column_builder::add_inline(std::string_view field) {
  // Markers are tested before any parsing, so "NaN" is a missing cell and neither a number nor
  // text.
  if (could_be_missing(field.size()) && is_missing_marker(field)) {
    add_missing();
    return;
  }
  // First the usual cell: a plain number of the column's kind.
  if (state_ == state::real) {
    double d;
    if (quick_real(field, d)) {
      reals_.push_back(d);
      ++rows_;
      return;
    }
  } else if (state_ == state::integer) {
    std::int64_t i;
    if (quick_integer(field, i)) {
      integers_.push_back(i);
      ++rows_;
      return;
    }
  } else if (state_ == state::text) {
    texts_.push(field);
    ++rows_;
    return;
  } else if (state_ == state::whole_reals) {
    std::int64_t i;
    if (quick_integer(field, i)) {
      reals_.push_back(static_cast<double>(i));
      ++rows_;
      return;
    }
  }
  // What is left: the first present field, booleans, numbers or other fields that the quick
  // readers turn down, and rows of a column that gave up typing.
  add_present(field);
}

void column_builder::add_present(std::string_view field) {
  switch (state_) {
    case state::empty:
      start(field);
      break;
    case state::integer: {
      std::int64_t i;
      bool negative;
      if (parse_integer(field, i, negative)) {
        if (negative && i == 0) negative_zeros_.push_back(integers_.size());
        integers_.push_back(i);
        break;
      }
      double d;
      if (parse_real(field, d)) {
        // The earlier integers are converted before the new value goes in, which keeps the cells
        // in row order: 1, 2 and then "2.5" become 1.0, 2.0, 2.5.
        integers_to_reals(true);
        reals_.push_back(d);
        break;
      }
      give_up_typing();
      break;
    }
    case state::whole_reals: {
      std::int64_t i;
      bool negative;
      if (parse_integer(field, i, negative)) {
        if (negative && i == 0) negative_zeros_.push_back(reals_.size());
        reals_.push_back(static_cast<double>(i));
        break;
      }
      double d;
      if (parse_real(field, d)) {
        whole_reals_to_reals();
        reals_.push_back(d);
        break;
      }
      give_up_typing();
      break;
    }
    case state::real: {
      double d;
      if (parse_real(field, d)) {
        reals_.push_back(d);
      } else {
        give_up_typing();
      }
      break;
    }
    case state::boolean: {
      bool b;
      if (parse_boolean(field, b)) {
        booleans_.push_back(b ? 1 : 0);
      } else {
        give_up_typing();
      }
      break;
    }
    case state::text:
      texts_.push(field);
      break;
    case state::late_text:
      break;
  }
  ++rows_;
}

// The first present field decides the kind to try; earlier rows were all missing.
void column_builder::start(std::string_view field) {
  std::int64_t i;
  bool negative;
  double d;
  bool b;
  if (parse_integer(field, i, negative)) {
    if (negative && i == 0) negative_zeros_.push_back(rows_);
    // Missing rows before this field were counted but not stored: after two of them, "7" finds
    // rows_ at 2 and leaves missing, missing, 7.0 in reals_.
    if (rows_ == 0) {
      state_ = state::integer;
      integers_.reserve(reserved_rows_);
      integers_.push_back(i);
    } else {
      // Integers after missing cells are held as reals from the start.
      state_ = state::whole_reals;
      reals_.reserve(reserved_rows_);
      reals_.assign(rows_, missing_real);
      reals_.push_back(static_cast<double>(i));
    }
  } else if (parse_real(field, d)) {
    state_ = state::real;
    reals_.reserve(reserved_rows_);
    reals_.assign(rows_, missing_real);
    reals_.push_back(d);
  } else if (parse_boolean(field, b)) {
    state_ = state::boolean;
    booleans_.assign(rows_, missing_boolean);
    booleans_.push_back(b ? 1 : 0);
  } else {
    state_ = state::text;
    texts_.reserve(reserved_rows_);
    for (std::size_t r = 0; r < rows_; ++r)
      texts_.push_missing();
    texts_.push(field);
  }
}

// Leaves one double in reals_ for each row so far. A missing cell keeps "-0" as 0 with its row
// still noted, while a real field turns it into -0.0 at once. The fields "-0", "" and "1.5" go
// through both steps: first 0 and missing, then -0.0, missing and 1.5.
void column_builder::integers_to_reals(bool by_own_field) {
  state_ = state::whole_reals;
  // As much room as the integers had, which is the reservation or more.
  reals_.reserve(std::max(reserved_rows_, integers_.capacity()));
  for (std::int64_t v : integers_)
    reals_.push_back(static_cast<double>(v));
  integers_ = {};
  if (by_own_field) whole_reals_to_reals();
}

void column_builder::whole_reals_to_reals() {
  state_ = state::real;
  // In a column that is real by its own fields, "-0" is negative zero.
  for (std::size_t r : negative_zeros_)
    reals_[r] = -0.0;
  negative_zeros_ = {};
}

void column_builder::give_up_typing() {
  state_ = state::late_text;
  integers_ = {};
  negative_zeros_ = {};
  reals_ = {};
  booleans_ = {};
}

// The row count and the missing flag start over too, so the second pass has to bring every field
// from the first row on.
void column_builder::restart_as_text() {
  *this = column_builder();
  state_ = state::text;
}

// The state in which a builder takes the fields of a column of that kind.
column_builder::state column_builder::state_of(settled kind) {
  switch (kind) {
    case settled::none:
      break;
    case settled::integers:
      return state::integer;
    case settled::whole_reals:
      return state::whole_reals;
    case settled::reals:
      return state::real;
    case settled::booleans:
    case settled::booleans_or_missing:
      return state::boolean;
    case settled::texts:
      return state::text;
  }
  return state::empty;
}

// Belongs after reserve, whose row count it uses, and before the first field, since it sets the
// state without converting cells already stored. Settled on whole_reals, a part without missing
// cells is still held as doubles from its first row.
void column_builder::settle(settled kind) {
  state_ = state_of(kind);
  switch (state_) {
    case state::integer:
      integers_.reserve(reserved_rows_);
      break;
    case state::whole_reals:
    case state::real:
      reals_.reserve(reserved_rows_);
      break;
    case state::boolean:
      booleans_.reserve(reserved_rows_);
      break;
    case state::text:
      texts_.reserve(reserved_rows_);
      break;
    case state::empty:
    case state::late_text:
      break;
  }
}

settled column_builder::kind_so_far() const {
  return settled_of(state_, has_missing_);
}

// Compares states and not kinds: a part settled as whole_reals that met no missing cell is kept,
// while one that met "2.5" has moved to real and is not.
bool column_builder::kept_to(settled kind) const {
  return state_ == state_of(kind);
}

// Moves the cells out, so it is called once, at the end. A builder in late_text has no cells left
// to give, so needs_text_pass is to be checked, and the second pass made, before this.
column column_builder::finish(std::string name) {
  switch (state_) {
    case state::empty:
      return column::of_reals(std::move(name), std::vector<double>(rows_, missing_real));
    case state::integer:
      return column::of_integers(std::move(name), std::move(integers_));
    case state::whole_reals:
    case state::real:
      return column::of_reals(std::move(name), std::move(reals_));
    case state::boolean: {
      column c = column::of_booleans(std::move(name), std::move(booleans_));
      return c;
    }
    case state::text:
    case state::late_text:
      break;
  }
  return column::of_texts(std::move(name), std::move(texts_));
}

}  // namespace quenlay
