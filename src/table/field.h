// Typing of fields: what one field is, and the kind a column's fields add up to.
// The numbers themselves are read by table/number.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "table/column.h"
#include "table/number.h"

namespace quenlay {

// One of the exact, case-sensitive missing-value markers ("" and "NA" among them).
bool is_missing_marker(std::string_view field);
// The length of the longest marker ("#N/A N/A").
inline constexpr std::size_t longest_missing_marker = 8;

// Whether a field's size is that of some missing-value marker: 0, 2, 3, 4,
// 6, 7 or 8 (bits of 0x1DD).
inline bool could_be_missing(std::size_t size) {
  static_assert(longest_missing_marker == 8);
  return size <= longest_missing_marker && ((0x1DDu >> size) & 1) != 0;
}

// "true" or "false" in any case, nothing around.
bool parse_boolean(std::string_view field, bool& value);

// The kind that a column's fields settle on, as column_builder settles it,
// told apart as finely as the values depend on it: whole numbers with
// missing cells are reals in which "-0" is 0, while a column that is real by
// its own fields keeps -0.0.
enum class settled : std::uint8_t {
  none,                 // no present field: reals, all missing
  integers,             // integers, none missing
  whole_reals,          // integers and missing cells
  reals,                // real by its own fields
  booleans,             // booleans, none missing
  booleans_or_missing,  // booleans and missing cells
  texts,
};

// The kind of a column whose parts settled on `a` and `b`: what the fields'
// classes add up to, whatever their order.
settled joined_kind(settled a, settled b);
// Whether a part of kind `part` holds its cells as a column of kind `whole`
// does: otherwise it is read again as the whole's kind.
bool holds_as(settled part, settled whole);
// The kind of the column that settles on `k`: reals for none and whole reals.
kind kind_of(settled k);
// The kind that a column of kind `k` settled on, as far as its cells tell:
// reals for a real column, whose fields may have been whole numbers.
settled settled_of(kind k);

// Settles a column's kind from its fields without keeping them: the first
// pass over a run that is streamed.
class kind_finder {
 public:
  // Inline for the usual field, which leaves the kind as it was.
  [[gnu::always_inline]] void add(std::string_view field) {
    if (state_ == state::text) return;
    if (could_be_missing(field.size()) && is_missing_marker(field)) {
      add_missing();
      return;
    }
    if (state_ == state::real
            ? is_quick_real(field)
            : state_ != state::empty && state_ != state::boolean && is_quick_integer(field)) {
      return;
    }
    add_other(field);
  }
  void add_missing();
  settled result() const;

 private:
  enum class state : std::uint8_t { empty, integer, whole_reals, real, boolean, text };
  void add_other(std::string_view field);

  state state_ = state::empty;
  bool has_missing_ = false;
};

// Gathers one column's fields, row by row, and settles its kind over all of
// them: integer, else real, else boolean, else text. A column that turns
// text after it has held other values needs its fields once more as text
// (needs_text_pass), since typed values do not keep their source text.
class column_builder {
 public:
  void add(std::string_view field);
  // A builder and the field of a record that it takes.
  struct target {
    column_builder* builder;
    std::size_t field;
  };
  // Adds a record's fields to their builders; a field past the record's end
  // is a missing cell. One call per record keeps the per-field work inline.
  static void feed(std::span<const std::string_view> fields, std::span<const target> targets);
  void add_missing();
  // Room for `rows` cells, reserved once the kind is settled.
  void reserve(std::size_t rows);

  bool needs_text_pass() const { return state_ == state::late_text; }
  // The kind that the fields so far settle on (texts once typing gave up).
  settled kind_so_far() const;
  // Takes the fields as of the kind that all of the column's fields settled
  // on, which a part of its rows alone might not show.
  void settle(settled kind);
  // Whether the fields so far are all of the settled kind.
  bool kept_to(settled kind) const;
  // Starts over as a text column, for the second pass over the fields.
  void restart_as_text();

  column finish(std::string name);

 private:
  // whole_reals: every present field so far an integer, with missing cells
  // among them, so held as reals; a "-0" there is 0, as the integer is.
  enum class state : std::uint8_t { empty, integer, whole_reals, real, boolean, text, late_text };

  static state state_of(settled kind);
  [[gnu::always_inline]] inline void add_inline(std::string_view field);
  void add_present(std::string_view field);
  void start(std::string_view field);
  // To whole_reals; with `by_own_field`, to real, a "-0" becoming -0.0.
  void integers_to_reals(bool by_own_field);
  void whole_reals_to_reals();
  void give_up_typing();

  state state_ = state::empty;
  std::size_t rows_ = 0;
  std::size_t reserved_rows_ = 0;  // from reserve, for the kind settled on
  bool has_missing_ = false;
  std::vector<std::int64_t> integers_;
  std::vector<std::size_t> negative_zeros_;  // rows of "-0" while integer or whole_reals
  std::vector<double> reals_;
  std::vector<std::uint8_t> booleans_;
  text_cells texts_;
};

}  // namespace quenlay
