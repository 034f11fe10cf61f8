// A piece_source read in order through a window of its file's bytes.
#include "table/piece_source.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "error.h"
#include "table/input.h"
#include "table/piece_in_order.h"
#include "table/records.h"
#include "table/scanner.h"
#include "table/utf8.h"

namespace quenlay {

namespace {

// Thrown through a reading in a window where the reading of the whole file
// gives the failure: a record of too many fields, or bytes not UTF-8 that
// the whole file's reading would have checked by now.
struct failure_in_window {};

[[noreturn]] void fail_in_window(const std::string&, std::size_t, std::size_t, std::size_t) {
  throw failure_in_window{};
}

// Whether the window holds the header and the first record whole, or all
// there is: a quoted field there may span lines past the window's end.
bool holds_header(const file_window& window, const std::string& path) {
  if (window.at_end()) return true;
  scanner probe(window.bytes(), path);
  try {
    return probe.next() && probe.next();
  } catch (const error&) {
    return false;
  }
}

// Counts the records taken, in a walk that may stop by a throw.
struct count_sink {
  std::size_t& rows;
  void take(const row_record&) const { ++rows; }
};

}  // namespace

piece_source::piece_source(const std::string& path, const column_selection& keep,
                           row_number_check* numbers, std::size_t window_bytes,
                           std::vector<settled> kinds)
    : path_(path),
      kinds_(std::move(kinds)),
      kinds_known_(!kinds_.empty()),
      window_(std::make_unique<file_window>(path)),
      keep_(keep),
      window_bytes_(std::max<std::size_t>(window_bytes, 1)) {
  file_window& window = *window_;
  window.move_to(0, window_bytes_);
  while (!holds_header(window, path_))
    window.move_to(0, window.bytes().size() + 1);
  bool failed = false;
  try {
    start_in_order(window.bytes(), keep, numbers);
  } catch (const error&) {
    failed = true;
  }
  if (!failed && order_->pending) {
    // The first record again as the next piece's, the bytes after it checked.
    try {
      scan_window_from(order_->rows_start);
      hold_next();
    } catch (const failure_in_window&) {
      failed = true;
    }
  }
  if (failed) {
    read_whole_file(0, numbers, std::nullopt);
  } else {
    // The header saw the window's bytes, whose end need not be the file's.
    if (numbers != nullptr && !window.at_end()) numbers->open_end = !window.ends_in_line_feed();
    if (!order_->pending) close_window();
  }
}

void piece_source::read_whole_file(std::size_t rows, row_number_check* numbers,
                                   std::optional<row_numbers> carried) {
  // A failure met in the window may be the file's changing under it.
  if (window_) window_->check_unchanged();
  held_ = std::make_unique<byte_buffer>();
  read_input(path_, *held_, false);
  window_.reset();
  data_ = held_->view();
  pages_ = held_.get();
  try {
    start_in_order(data_, keep_, numbers);
    in_order& o = *order_;
    if (rows != 0 && o.pending) {
      no_sink passed;
      record_walk walk{.path = path_, .expected = expected_, .rows = rows};
      o.pending = walk_records(o.records, walk, true, o.records.position(), passed).rows == rows &&
                  o.records.next();
    }
    o.rows = rows;
    if (carried) o.numbered.numbers.emplace(std::move(*carried));
  } catch (const error&) {
    rethrow_scanned(data_, path_);
  }
}

std::optional<std::size_t> piece_source::read_window_rows(std::size_t count,
                                                          piece_builders& built) {
  in_order& o = *order_;
  if (!o.pending || count == 0) return 0;
  // Read again from the whole file, a piece checks its row numbers again
  // from where it began.
  const std::optional<row_numbers> numbers_before = o.numbered.numbers;
  std::size_t rows = 0;
  try {
    bool held = true;
    for (;;) {
      builders_sink sink{built.targets};
      count_sink counted{rows};
      o.numbered.first = o.rows + rows;
      record_walk walk{
          .path = path_, .expected = expected_, .too_many = fail_in_window, .rows = count - rows};
      try {
        walk_records(o.records, walk, held, o.records.position(), sink, o.numbered, counted);
      } catch (const error&) {
        if (failed_for_good()) throw failure_in_window{};
        // Otherwise a quoted field runs past the window's end.
      }
      if (rows == count || window_->at_end()) break;
      // The records read are whole: the walk goes on from the next.
      std::uint64_t at = window_->offset() + o.records.position();
      read_on_from(at);
      held = false;
    }
    bool pending = rows == count && hold_next();
    o.rows += rows;
    o.pending = pending;
    if (!pending) close_window();
    return rows;
  } catch (const failure_in_window&) {
  }
  // The failure, exactly as the whole file's reading meets it on this
  // piece, or not yet.
  o.numbered.numbers.reset();
  if (numbers_before) o.numbered.numbers.emplace(*numbers_before);
  built.restart();
  std::optional<row_numbers> carried = std::move(o.numbered.numbers);
  read_whole_file(o.rows, nullptr, std::move(carried));
  return std::nullopt;
}

void piece_source::read_on_from(std::uint64_t at) {
  // Past the window's end, which a quoted field there may span.
  std::size_t past_end =
      static_cast<std::size_t>(window_->offset() + window_->bytes().size() - at + 1);
  window_->move_to(at, std::max(window_bytes_, past_end));
  scan_window_from(0);
}

bool piece_source::hold_next() {
  in_order& o = *order_;
  std::uint64_t at = window_->offset() + o.records.position();
  bool held = false;
  for (;;) {
    try {
      held = o.records.next();
    } catch (const error&) {
      if (failed_for_good()) throw failure_in_window{};
      // Otherwise a quoted field runs past the window's end.
    }
    if (held || window_->at_end()) break;
    read_on_from(at);
  }
  if (!held) return false;
  // The bytes after the record that reading the whole file checks with it.
  std::size_t from = static_cast<std::size_t>(at - window_->offset());
  std::size_t size = window_->bytes().size();
  if (size - o.records.position() < 64 && !window_->at_end()) {
    window_->move_to(at, std::max(window_bytes_, o.records.position() - from + 64));
    scan_window_from(0);
    try {
      o.records.next();
    } catch (const error&) {
      throw failure_in_window{};
    }
  }
  check_ahead();
  return true;
}

void piece_source::check_ahead() const {
  std::string_view bytes = window_->bytes();
  std::size_t at = order_->records.position();
  std::size_t n = std::min<std::size_t>(64, bytes.size() - at);
  bool bad = false;
  valid_utf8_prefix(reinterpret_cast<const unsigned char*>(bytes.data() + at), n,
                    at + n == bytes.size() && window_->at_end(), bad);
  if (bad) throw failure_in_window{};
}

void piece_source::scan_window_from(std::size_t start) {
  try {
    order_->records = scanner(window_->bytes(), path_, true, start);
  } catch (const error&) {
    // The bytes ahead that a scanner checks at once are not UTF-8.
    throw failure_in_window{};
  }
}

void piece_source::close_window() {
  window_->close();
  order_->records = scanner(window_->bytes(), path_, true, 0);
}

bool piece_source::failed_for_good() const {
  return window_->at_end() || find_invalid_utf8(window_->bytes()) != std::string_view::npos;
}

}  // namespace quenlay
