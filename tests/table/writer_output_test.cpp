// Writing the master to a file: the memory given back as rows go out, and a
// piece_writer's threads and chunks writing what one thread writes.
#include "error.h"
#include "support/cells.h"
#include "support/e2e.h"
#include "support/real_text.h"
#include "table/random_table.h"
#include "table/writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlay {
namespace {

using test::cells_of;
using test::describe;
using test::kind_name;

constexpr double inf = std::numeric_limits<double>::infinity();

using test::real_text;

using test::random_table;

// Where two texts first differ, shown around that place; empty when they
// are the same. A master of megabytes is no text for a line-by-line diff.
std::string difference(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  std::size_t at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + std::min(got.size(), expected.size()),
                    expected.begin())
          .first -
      got.begin());
  std::size_t from = at < 40 ? 0 : at - 40;
  return "at byte " + std::to_string(at) + " of " + std::to_string(expected.size()) + ": got \"" +
         got.substr(from, 80) + "\", expected \"" + expected.substr(from, 80) + "\"";
}

// Writing gives back the memory of the rows already out. Each kind of
// column, texts of every length among them, and columns that share cells,
// over many small blocks and many pages, in a table that alone holds its
// cells: a cell given back too soon would read as zeros. Cells that the
// caller's own table shares are not given back, so writing its copy twice
// writes the same file twice.
TEST(WriteTable, GivesBackOnlyWhatIsWritten) {
  constexpr std::size_t rows = 40000;
  auto make = [] {
    table t = random_table(rows, 11);
    t.push_back(column::of_reals("r again", t.find("r")->reals()));
    t.push_back(column::of_texts("gap", text_cells::constant("", rows)));
    // Columns that share cells give them back twice, which must not matter.
    for (const char* name : {"name", "r"}) {
      column shared = *t.find(name);
      shared.name = std::string(name) + " shared";
      t.push_back(std::move(shared));
    }
    t.set_row_key("ID");
    return t;
  };
  const table kept = make();
  // What reading cell r needs lies beyond what is given back below it.
  const text_cells& names = kept.find("name")->texts();
  for (std::size_t r : {std::size_t{1}, std::size_t{2}, std::size_t{32}, rows - 1}) {
    text_cells::storage below = names.storage_below(r);
    EXPECT_EQ(below.ends.size(), r - 1);
    EXPECT_EQ(below.bytes.data() + below.bytes.size(), names.at(r).data());
  }
  const std::string expected = format_table(kept);
  test::workdir dir;
  for (std::size_t block : {std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(block);
    write_table(make(), dir.path() + "/out.csv", block);
    EXPECT_EQ(difference(dir.read("out.csv"), expected), "");
    write_table(table(kept), dir.path() + "/kept.csv", block);
    EXPECT_EQ(difference(dir.read("kept.csv"), expected), "");
  }
}

// Rows [first, first + rows) of one table with a column of every kind and
// form: integers up to their limits; reals with -0, missing cells,
// infinities and 17 digits, repeated bit for bit by a later column (whose
// text is copied) and shared by another; booleans with and without missing
// cells; texts that need quotes, empty and missing ones and one longer than
// a quarter of a 64-byte block, as is a quoted name in the header; a
// constant empty separator.
table every_kind(std::size_t first, std::size_t rows) {
  static const double special[] = {-0.0, missing_real, inf, -inf, 0.1, 1e-5, 1.5e16, 2.0};
  static const char* const words[] = {"",
                                      nullptr,
                                      "a,b",
                                      "say \"hi\"",
                                      "line\nbreak",
                                      "cr\ronly",
                                      "plain",
                                      "a text longer than a quarter block, with \"quotes\" in it"};
  std::vector<std::int64_t> ids, counts;
  std::vector<double> reals;
  std::vector<std::uint8_t> maybe, flags;
  text_cells texts;
  for (std::size_t i = first; i < first + rows; ++i) {
    ids.push_back(static_cast<std::int64_t>(i));
    counts.push_back(i % 5 == 0   ? std::numeric_limits<std::int64_t>::min()
                     : i % 5 == 1 ? std::numeric_limits<std::int64_t>::max()
                                  : static_cast<std::int64_t>(i * 7919 % 2001) - 1000);
    std::uint64_t bits = (i + 1) * 0x9e3779b97f4a7c15u;
    bits ^= bits >> 29;
    reals.push_back(i % 3 == 0 ? special[i / 3 % std::size(special)]
                               : std::bit_cast<double>(bits >> 2) * (i % 2 ? -1 : 1));
    maybe.push_back(static_cast<std::uint8_t>(i % 3));
    flags.push_back(static_cast<std::uint8_t>(i % 2));
    if (const char* w = words[i % std::size(words)]) {
      texts.push(w);
    } else {
      texts.push_missing();
    }
  }
  table t(rows);
  t.push_back(column::of_integers("ID", ids));
  t.push_back(column::of_integers("count", counts));
  t.push_back(column::of_reals("r", reals));
  t.push_back(column::of_booleans("maybe", maybe));
  t.push_back(column::of_reals("r again", reals));
  column shared = *t.find("r");
  shared.name = "r shared";
  t.push_back(std::move(shared));
  t.push_back(column::of_texts("", text_cells::constant("", rows)));
  t.push_back(column::of_booleans("flag", flags));
  t.push_back(column::of_texts("words, a name longer than a quarter block", std::move(texts)));
  t.set_row_key("ID");
  return t;
}

// What a piece_writer writes of every_kind's rows in `pieces` of that many
// rows, to a file and to a descriptor.
struct written {
  std::string file, descriptor;
};
written write_pieces(const std::vector<std::size_t>& pieces, std::size_t block, std::size_t threads,
                     std::size_t chunk_rows) {
  test::workdir dir;
  auto write = [&](piece_writer& out) {
    out.set_chunk_rows(chunk_rows);
    std::size_t first = 0;
    for (std::size_t rows : pieces) {
      out.write(every_kind(first, rows));
      first += rows;
    }
    out.finish();
  };
  piece_writer to_file(dir.path() + "/file.csv", block, threads);
  write(to_file);
  int fd = ::open((dir.path() + "/fd.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  {
    piece_writer to_fd(fd, "fd.csv", block, threads);
    write(to_fd);
  }
  ::close(fd);
  return {dir.read("file.csv"), dir.read("fd.csv")};
}

// On several threads, in chunks of any size, the master is byte for byte
// what one thread writes: chunks of one row, of less and more than a tile,
// and of more rows than a piece, which goes on one thread; pieces of one
// row among them; blocks small enough that long texts go in pieces and
// copied reals find their original flushed.
TEST(PieceWriter, SeveralThreadsWriteWhatOneWrites) {
  const std::vector<std::vector<std::size_t>> piece_sets = {{45}, {33, 1, 17, 40}};
  for (const std::vector<std::size_t>& pieces : piece_sets) {
    std::size_t rows = 0;
    for (std::size_t n : pieces)
      rows += n;
    for (std::size_t block : {std::size_t{64}, std::size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << pieces.size() << " pieces, block " << block);
      const written one = write_pieces(pieces, block, 1, 0);
      EXPECT_EQ(one.file, format_table(every_kind(0, rows)));
      EXPECT_EQ(one.descriptor, one.file);
      for (std::size_t threads : {2, 3, 8}) {
        for (std::size_t chunk_rows : {1, 2, 3, 16, 17, 1000}) {
          SCOPED_TRACE(::testing::Message() << threads << " threads, chunks of " << chunk_rows);
          const written several = write_pieces(pieces, block, threads, chunk_rows);
          EXPECT_EQ(several.file, one.file);
          EXPECT_EQ(several.descriptor, one.file);
        }
      }
    }
  }
}

// Each chunk gives back the pages of cells that no chunk reads any more: a
// page given back too soon reads as zeros in a chunk still to be formed.
// Columns of many pages of every kind, texts of every length, columns that
// share cells; chunks as estimated (about 1 MiB of text) and of sizes that
// cut pages anywhere. Cells that the caller's own table shares are not
// given back, so writing its copy twice writes the same file twice.
TEST(PieceWriter, ChunksGiveBackOnlyWhatNoChunkReads) {
  constexpr std::size_t rows = 70000;
  auto make = [] {
    table t = random_table(rows, 13);
    std::mt19937_64 random(17);
    text_cells lengthy;
    for (std::size_t i = 0; i < rows; ++i)
      lengthy.push(std::string(random() % 700, static_cast<char>('a' + i % 26)));
    t.push_back(column::of_texts("lengthy", std::move(lengthy)));
    for (const char* name : {"name", "r", "f"}) {
      column shared = *t.find(name);
      shared.name = std::string(name) + " shared";
      t.push_back(std::move(shared));
    }
    t.set_row_key("ID");
    return t;
  };
  const std::string expected = format_table(make());
  test::workdir dir;
  for (std::size_t threads : {2, 8}) {
    for (std::size_t chunk_rows : {0, 17, 512, 4099}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, chunks of " << chunk_rows);
      piece_writer out(dir.path() + "/out.csv", 1 << 20, threads);
      out.set_chunk_rows(chunk_rows);
      out.write(make());
      out.finish();
      EXPECT_EQ(difference(dir.read("out.csv"), expected), "");
    }
  }
  const table kept = make();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    piece_writer out(dir.path() + "/kept.csv", 1 << 20, 8);
    out.set_chunk_rows(100);
    out.write(table(kept));
    out.finish();
    EXPECT_EQ(difference(dir.read("kept.csv"), expected), "");
  }
}

// Rows wider than a sixteenth of a chunk's text go in chunks of fewer rows
// than a tile, estimated from the rows themselves.
TEST(PieceWriter, WideRowsGoInChunksOfFewRows) {
  constexpr std::size_t rows = 40;
  auto make = [] {
    std::vector<std::int64_t> ids;
    std::vector<double> reals;
    text_cells wide;
    for (std::size_t i = 0; i < rows; ++i) {
      ids.push_back(static_cast<std::int64_t>(i));
      reals.push_back(static_cast<double>(i) / 3);
      wide.push(std::string(200000 + i, static_cast<char>('a' + i % 26)) + (i % 3 ? "" : ","));
    }
    table t(rows);
    t.push_back(column::of_integers("ID", ids));
    t.push_back(column::of_texts("wide", std::move(wide)));
    t.push_back(column::of_reals("r", reals));
    t.set_row_key("ID");
    return t;
  };
  test::workdir dir;
  piece_writer out(dir.path() + "/out.csv", 1 << 20, 4);
  out.write(make());
  out.finish();
  EXPECT_EQ(difference(dir.read("out.csv"), format_table(make())), "");
}

// A write that fails on several threads fails as on one, with the same
// diagnostic: a full device, which fails the header, and a descriptor and a
// file that grow past the file size limit among the chunks. The file is
// left out.
TEST(PieceWriter, FailedWritesFailAsOnOneThread) {
  enum target { full_device, descriptor, file };
  auto failure = [](std::size_t threads, target to) {
    test::workdir dir;
    int fd = -1;
    if (to == full_device) fd = ::open("/dev/full", O_WRONLY);
    if (to == descriptor) fd = ::open((dir.path() + "/fd.csv").c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_TRUE(to == file || fd >= 0);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 5000;
    if (to != full_device) ::setrlimit(RLIMIT_FSIZE, &small);
    std::string message;
    try {
      std::unique_ptr<piece_writer> out =
          to == file ? std::make_unique<piece_writer>(dir.path() + "/master.csv", 64, threads)
                     : std::make_unique<piece_writer>(fd, "the output", 64, threads);
      out->set_chunk_rows(3);
      out->write(every_kind(0, 300));
      out->finish();
    } catch (const error& e) {
      // Each write has a directory of its own.
      message = e.what();
      if (std::size_t at = message.find(dir.path()); at != std::string::npos)
        message.replace(at, dir.path().size(), "DIR");
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    if (fd >= 0) ::close(fd);
    if (to == file) {
      EXPECT_TRUE(dir.snapshot().empty());
    }
    return message;
  };
  for (target to : {full_device, descriptor, file}) {
    SCOPED_TRACE(to);
    const std::string one = failure(1, to);
    EXPECT_NE(one, "");
    for (std::size_t threads : {2, 8})
      EXPECT_EQ(failure(threads, to), one);
  }
}

}  // namespace
}  // namespace quenlay
