// Whether a run's "ID" fields are its row numbers: the check that a run
// asks for, and the checker that the reader runs over its rows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlay {

// Asks the reader for the first row whose field in column `name` is not
// that row's number in any form ("7", "7.0" or "+7" in row 7), as a run's
// "ID" is not when its rows are out of node order. Labelled rows are not
// numbered, and are not checked.
struct row_number_check {
  std::string name;
  bool found = false;
  std::size_t row = 0;   // when found
  std::string field;     // that row's field, unquoted
  bool missing = false;  // the field is a missing-value marker or absent
  // Asked of the header and the bytes too, by whoever reads the header:
  // what `mark_header` (where set) finds in the header's names, empty for
  // nothing, and whether the bytes end without a line end.
  std::string (*mark_header)(const std::vector<std::string_view>& names) = nullptr;
  std::string header_mark;
  bool open_end = false;
};

// Whether `field` is the number `row` in some form: "7", "7.0", "+7".
bool is_row_number(std::string_view field, std::size_t row);

// The row number that `field` is in some form, if it is one.
std::optional<std::size_t> row_number_in(std::string_view field);

// Compares a column's fields with the row numbers as text, which settles
// nearly every row with a few byte compares; only a field that differs is
// parsed, to see whether it is the number in another form.
class row_numbers {
 public:
  // Compares field `field` of each row from row `first` on.
  row_numbers(row_number_check& check, std::size_t field, std::size_t first = 0);

  // Sees row `row`'s fields; false once a row disagrees, which ends the check.
  bool see(std::span<const std::string_view> fields, std::size_t row) {
    std::string_view got = field_ < fields.size() ? fields[field_] : std::string_view();
    bool agrees = same_digits(got) || is_row_number(got, row);
    next();
    if (agrees) return true;
    disagree(fields, got, row);
    return false;
  }

 private:
  // A byte loop: the numbers are a few digits long, too short for memcmp.
  bool same_digits(std::string_view field) const {
    std::size_t length = sizeof digits_ - first_;
    if (field.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
      if (field[i] != digits_[first_ + i]) return false;
    }
    return true;
  }
  // The decimal digits of the next row number.
  void next() {
    for (std::size_t i = sizeof digits_; i-- > first_;) {
      if (digits_[i] != '9') {
        ++digits_[i];
        return;
      }
      digits_[i] = '0';
    }
    // A row number has fewer digits than the room (but the compiler cannot
    // tell, and warns of a write before it).
    if (first_ > 0 && first_ <= sizeof digits_) digits_[--first_] = '1';
  }
  void disagree(std::span<const std::string_view> fields, std::string_view got, std::size_t row);

  row_number_check& check_;
  std::size_t field_;
  char digits_[24] = {};
  std::size_t first_;
};

}  // namespace quenlay
