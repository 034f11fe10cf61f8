// Writing a keyed table as a comma-separated file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/compressed_output.h"
#include "table/real_text.h"
#include "table/table.h"
#include "threads.h"

namespace quenlay {

// Appends `text` as one field: quoted, with inner quotes doubled, only when
// it holds a comma, a double quote, a line feed or a carriage return.
void append_field(std::string& out, std::string_view text);

// The whole file text of a keyed table: header, then one line per row,
// formed in blocks of about `block` bytes (a block grows to hold any one
// cell and the comma before it).
std::string format_table(const table& t, std::size_t block = 1 << 16);

// Writes the keyed table to `path` so that the file is replaced whole or not
// at all: a new file beside it is written and then renamed over it. Takes
// the table, whose memory goes back to the system as its rows are written
// (a caller that keeps its own must pass a copy); `block` is as for
// format_table. On `threads` threads, as piece_writer writes.
void write_table(table&& t, const std::string& path, std::size_t block = 1 << 20,
                 std::size_t threads = 1);

// Appends to `text` what a piece_writer writes for a piece of rows, with the
// header in front when `header`: formed apart from the writing, so that
// pieces can be formed on several threads at once and written in order.
void form_piece(const table& piece, bool header, std::string& text, std::size_t block = 1 << 16);

// The one way that text is formed on threads: the text of parts 0 .. n-1,
// each formed by form(k, text) on one of `threads` workers into a buffer of
// its own, and handed with what form returned to put(k, item, text) on the
// calling thread, in order, at most `window` formed ahead. Failures are as
// in_order_while's; put returning false stops the work there. Returns
// whether every part was put.
template <typename Item>
bool form_text_in_order(std::size_t n, std::size_t threads, std::size_t window,
                        const std::function<Item(std::size_t, std::string&)>& form,
                        const std::function<bool(std::size_t, Item&, std::string_view)>& put) {
  using formed = std::pair<Item, std::string>;
  // Buffers written are formed into again, so that their pages stay warm.
  std::mutex spare_mutex;
  std::vector<std::string> spare;
  auto form_one = [&](std::size_t k) {
    std::string text;
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        text = std::move(spare.back());
        spare.pop_back();
      }
    }
    Item item = form(k, text);
    return formed(std::move(item), std::move(text));
  };
  auto take = [&](std::size_t k, formed& part) {
    bool go_on = put(k, part.first, std::string_view(part.second));
    part.second.clear();
    std::lock_guard lock(spare_mutex);
    spare.push_back(std::move(part.second));
    return go_on;
  };
  return in_order_while<formed>(n, threads, window, form_one, take);
}

class output_file;

// The most text, header aside, of a master of `rows` rows and `columns`
// columns merged from runs of `run_bytes` bytes in all: eight times those,
// and a byte a cell and 50 a row. A cell is an empty field, one of the two
// counts, or a copy of a run's cell: the first run's statistics twice, any
// other cell at most once, each copy at most 3.8 times the cell's bytes with
// its separator ("1e15," is written "1000000000000000.0,").
std::uint64_t master_text_bound(std::uint64_t run_bytes, std::uint64_t rows, std::uint64_t columns);

// Writes a keyed table that comes in pieces of rows, each as the next rows
// of one table: the header with the first piece. To `path` as write_table
// writes it, replaced only by finish(); or to the descriptor `fd`, named
// `name` in diagnostics.
//
// On more than one thread, a piece's rows are cut into chunks of about 1 MiB
// of text, each formed by a worker into a buffer of its own and written in
// order: the same bytes as on one thread, with at most about two chunks a
// thread formed ahead of the writing. A piece too small for two chunks is
// written as on one thread.
class piece_writer {
 public:
  explicit piece_writer(const std::string& path, std::size_t block = 1 << 20,
                        std::size_t threads = 1);
  piece_writer(int fd, std::string name, std::size_t block = 1 << 20, std::size_t threads = 1);
  ~piece_writer();
  piece_writer(const piece_writer&) = delete;
  piece_writer& operator=(const piece_writer&) = delete;

  void write(table&& piece);
  // Writes the text of the next piece, formed by form_piece: with the
  // header for the first.
  void write_formed(std::string_view text);
  // Sets aside about `estimate` bytes more of the file ahead of the writing,
  // where the file system can: see output_file::reserve.
  void reserve(std::uint64_t estimate, std::uint64_t bound);
  void finish();
  // The bytes written so far to the file or descriptor.
  std::uint64_t bytes_written() const { return written_; }
  // Compresses everything written from here on as `kind` (none: plain), at
  // `level` (the library's usual one when none), on the writer's threads.
  void compress(compression kind, std::optional<int> level = std::nullopt);

  // Writes each piece as the long table of the master of `runs`, which
  // it then is (format_long_rows), rather than as itself.
  void form_long(std::vector<std::string> runs) { long_runs_ = std::move(runs); }

  // Rows a chunk, instead of about 1 MiB of text each: for tests. 0 goes
  // back to the estimate.
  void set_chunk_rows(std::size_t rows) { chunk_rows_ = rows; }

 private:
  void put(std::string_view data);
  void to_file(std::string_view data, bool whole);

  std::unique_ptr<output_file> file_;
  std::unique_ptr<compressing_sink> sink_;  // between put() and the file, when compressing
  int fd_ = -1;
  std::string name_;
  std::size_t block_;
  std::size_t threads_;
  std::size_t chunk_rows_ = 0;
  std::optional<std::vector<std::string>> long_runs_;
  bool header_written_ = false;
  std::uint64_t written_ = 0;
};

}  // namespace quenlay
