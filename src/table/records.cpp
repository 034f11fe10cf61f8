/*
 * Keeps the record walk's shared byte counter and the out-of-line failures that a walk or its
 * caller ends in.
 */
#include "table/records.h"

#include "error.h"
#include "table/utf8.h"

namespace quenlay {

namespace detail {
std::atomic<std::size_t> scanned{0};
}  // namespace detail

void fail_too_many_fields(const std::string& path, std::size_t line, std::size_t expected,
                          std::size_t seen) {
  throw error::at_line(
      path, line, "expected " + std::to_string(expected) + " fields, saw " + std::to_string(seen));
}

void fail_changed(const std::string& path, std::size_t, std::size_t, std::size_t) {
  throw error::in_file(path, "the file changed while it was read");
}

void rethrow_scanned(std::string_view data, const std::string& path) {
  if (std::size_t bad = find_invalid_utf8(data); bad != std::string_view::npos) {
    throw invalid_utf8_error(path, data, bad);
  }
  // Passes on the failure being handled, its type kept; with no exception being handled, this
  // would end the program.
  throw;
}

}  // namespace quenlay
