// The one loop over a run's records that every reader goes through, with
// sinks that take each record: building columns, finding kinds, marking
// rows, checking row numbers. The loop itself checks the fields' count,
// keeps to its bounds, shows progress and gives back or reads in pages.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "table/field.h"
#include "table/input.h"
#include "table/row_numbers.h"
#include "table/scanner.h"

namespace quenlay {

namespace detail {
// Bytes scanned of the run being read (bytes_scanned_in_run).
extern std::atomic<std::size_t> scanned;
}  // namespace detail

// Every mark_rows-th row is marked where it begins, so that a piece can be
// read from the mark before it.
inline constexpr std::size_t mark_rows = 128;

// Fails a record of `seen` fields where `expected` at most may be.
using too_many_failure = void (*)(const std::string& path, std::size_t line, std::size_t expected,
                                  std::size_t seen);
[[noreturn]] void fail_too_many_fields(const std::string& path, std::size_t line,
                                       std::size_t expected, std::size_t seen);
// "the file changed while it was read", for a run that reads otherwise
// than it did before; the other arguments are for too_many_failure.
[[noreturn]] void fail_changed(const std::string& path, std::size_t line = 0,
                               std::size_t expected = 0, std::size_t seen = 0);

// Reports a failure met while the data is scanned, from a catch block: as
// the UTF-8 failure when the data is not UTF-8, whatever in it fails first.
[[noreturn]] void rethrow_scanned(std::string_view data, const std::string& path);

// How a walk over records goes: its bounds, its check and its hooks.
struct record_walk {
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  enum class release : std::uint8_t {
    none,
    before,  // every page before the reading (a run read in order)
    behind,  // the pages read since the walk began (a range read beside others)
  };

  const std::string& path;
  std::size_t expected = unbounded;  // fields a record may have
  too_many_failure too_many = fail_too_many_fields;
  std::size_t rows = unbounded;     // records to read at most
  std::size_t stop_at = unbounded;  // no record that begins at or past it is read
  bool progress = false;            // bytes_scanned_in_run kept up every 4096 rows
  byte_buffer* pages = nullptr;     // the buffer holding the data, for the hooks below
  release give_back = release::none;
  bool populate = false;  // the pages ahead read in a window at a time
};

// A record as a sink takes it: its fields, its row among those walked, and
// the offset from which it was scanned (past the record before it).
struct row_record {
  std::span<const std::string_view> fields;
  std::size_t row;
  std::size_t start;
};

// What a walk came to: the records read, and the offset past the last.
struct walked {
  std::size_t rows;
  std::size_t end;
};

// Reads records from `records`: the one it holds first when `held` (which
// began at `start`), then each next one, until the data or a bound ends;
// each is given to every sink's take(row_record), in order.
template <typename... Sinks>
[[gnu::always_inline]] inline walked walk_records(scanner& records, const record_walk& walk,
                                                  bool held, std::size_t start, Sinks&... sinks) {
  std::size_t rows = 0;
  std::size_t released = start;
  std::size_t populated = records.position();
  // The pages ahead are read in a window at a time.
  constexpr std::size_t window = std::size_t{4} << 20;
  if (!held && (walk.rows == 0 || start >= walk.stop_at || !records.next())) return {0, start};
  for (;;) {
    std::span<const std::string_view> fields = records.fields();
    if (fields.size() > walk.expected) [[unlikely]]
      walk.too_many(walk.path, records.line(), walk.expected, fields.size());
    (sinks.take(row_record{fields, rows, start}), ...);
    if ((++rows & (mark_rows - 1)) == 0) [[unlikely]] {
      std::size_t at = records.position();
      if (walk.populate && at + (window / 4) > populated) {
        walk.pages->populate_range(populated, populated + window);
        populated += window;
      }
      if ((rows & 4095) == 0) {
        if (walk.progress) detail::scanned.store(at, std::memory_order_relaxed);
        if (walk.give_back == record_walk::release::before) {
          walk.pages->release_before(at);
        } else if (walk.give_back == record_walk::release::behind) {
          walk.pages->release_range(released, at);
          released = at;
        }
      }
    }
    start = records.position();
    if (rows >= walk.rows) break;
    if (start >= walk.stop_at || !records.next()) break;
  }
  if (walk.give_back == record_walk::release::behind) walk.pages->release_range(released, start);
  return {rows, start};
}

// Feeds each record to column builders.
struct builders_sink {
  std::span<const column_builder::target> targets;
  void take(const row_record& r) const { column_builder::feed(r.fields, targets); }
};

// Adds each record's kept fields to kind finders, one a kept position.
struct finders_sink {
  std::vector<kind_finder>& finders;
  const std::vector<std::size_t>& positions;
  void take(const row_record& r) const {
    for (std::size_t k = 0; k < finders.size(); ++k) {
      std::size_t at = positions[k];
      if (at < r.fields.size()) {
        finders[k].add(r.fields[at]);
      } else {
        finders[k].add_missing();
      }
    }
  }
};

// Checks the row numbers of the records, from row `first`, until one
// disagrees.
struct numbers_sink {
  std::optional<row_numbers> numbers;
  std::size_t first = 0;
  void take(const row_record& r) {
    if (numbers && !numbers->see(r.fields, first + r.row)) numbers.reset();
  }
};

// Keeps where every mark_rows-th record begins.
struct marks_sink {
  std::vector<std::size_t>& offsets;
  void take(const row_record& r) const {
    if (r.row % mark_rows == 0) offsets.push_back(r.start);
  }
};

// Takes nothing: for passing over records.
struct no_sink {
  void take(const row_record&) const {}
};

}  // namespace quenlay
