// Pieces of rows read in order on a guess of the kinds, at any row of a
// surveyed run, and cut from a run read whole, against parse_table's table.
#include "table/piece_source.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "support/e2e.h"
#include "support/random_runs.h"
#include "table/reader.h"
#include "table/run_fixtures.h"

namespace quenlay {
namespace {

using test::check_of;
using test::dump;
using test::random_run;
using test::workdir;

// Rows [first, first + count) of `whole`, typed as the whole.
table rows_of(const table& whole, std::size_t first, std::size_t count) {
  // The difference is unsigned, so first must not exceed the number of rows. At first == rows()
  // the slice is empty; a count past the end is cut to what is left.
  count = std::min(count, whole.rows() - first);
  std::vector<std::size_t> rows(count);
  for (std::size_t r = 0; r < count; ++r)
    rows[r] = first + r;
  table slice(count);
  for (const column& c : whole.columns()) {
    column part = gather(c, rows);
    // The type is taken from the whole column, not from what the chosen rows alone would suggest:
    // a slice with no gaps in it can still belong to a column that has them. The dumps compared
    // later include the type.
    part.type = c.type;
    slice.push_back(std::move(part));
  }
  return slice;
}

// Numbered random runs (no labels), as pieces come from them: half whose
// columns turn kind at a random row, half whose columns keep theirs.
std::vector<std::string> numbered_runs(unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::vector<std::string> runs;
  for (int i = 0; i < count; ++i) {
    std::size_t rows = 1 + rng() % 300;
    if (i % 2 == 0) {
      runs.push_back(random_run(rng, rows, false));
      continue;
    }
    std::string run = "ID,A,B,C,D\n";
    for (std::size_t r = 0; r < rows; ++r) {
      // ID is the row's own index, so it agrees with the row-number check. The last field has a
      // line end inside its quotes, so a row covers two lines and cannot be found by counting line
      // ends.
      run += std::to_string(r) + "," + std::to_string(rng() % 90) + "," +
             std::to_string(rng() % 9) + ".25," + (rng() % 2 != 0 ? "true" : "False") + ",\"a\n" +
             std::to_string(r) + "\"\n";
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// Every piece is read exactly where the first settles each column as the
// whole run does (survey_table's kinds), and the pieces are then the
// table's rows, with its row-number check.
TEST(PieceSource, InOrderPiecesAreTheTablesRowsWhereTheGuessHolds) {
  int held = 0, shown_wrong = 0;
  for (const std::string& data : numbered_runs(3, 60)) {
    row_number_check in_order_ids;
    in_order_ids.name = "ID";
    table whole = parse_table(data, "r.csv", {}, nullptr, &in_order_ids);
    run_survey survey = survey_table(data, "r.csv", {});
    // One row gives the weakest guess of the kinds, while 1000 is more than the 300 rows a run is
    // made with at most, so a single piece can take it whole.
    for (std::size_t piece_rows : {1, 7, 64, 1000}) {
      SCOPED_TRACE(std::to_string(piece_rows) + " rows a piece\n" + data);
      row_number_check piece_ids;
      piece_ids.name = "ID";
      piece_source source(data, "r.csv", {}, {}, nullptr, &piece_ids);
      std::vector<table> pieces;
      piece_outcome got = piece_outcome::read;
      // Each piece starts where the rows of the one before ended, and the first outcome other than
      // read ends the loop. The last piece may be shorter than asked.
      for (std::size_t start = 0; !source.at_end() && got == piece_outcome::read;) {
        table piece;
        got = source.read(start, piece_rows, piece);
        start += piece.rows();
        if (got == piece_outcome::read) pieces.push_back(std::move(piece));
      }
      // The kinds are compared only if a piece was read. The equality works both ways: reading to
      // the end with other kinds than the survey's is as wrong as stopping with the same ones.
      if (!pieces.empty()) {
        EXPECT_EQ(got == piece_outcome::read, source.kinds() == survey.kinds);
      }
      if (got != piece_outcome::read) {
        // These runs have no labels and are well formed, so a change of kind is the one reason
        // allowed for stopping.
        EXPECT_EQ(got, piece_outcome::other_kinds);
        ++shown_wrong;
        continue;
      }
      ++held;
      std::size_t start = 0;
      for (const table& piece : pieces) {
        EXPECT_EQ(dump(piece), dump(rows_of(whole, start, piece_rows)));
        start += piece.rows();
      }
      EXPECT_EQ(start, whole.rows());
      // The row-number check built up piece by piece must end in the same state as the one made
      // over the whole run at once.
      EXPECT_EQ(check_of(piece_ids), check_of(in_order_ids));
    }
  }
  // Both ends are met often.
  EXPECT_GT(held, 20);
  // The 60 runs in 4 piece sizes make 240 readings. Without these two floors, one branch of the
  // loop could go untested while the test still passed.
  EXPECT_GT(shown_wrong, 20);
}

TEST(PieceSource, LaterPieceOfOtherKindsIsNotRead) {
  struct other_case {
    const char* name;
    std::string data;
    std::size_t read_before;  // pieces of two rows read before it
  };
  // In the first case the rows 0,1 and 1,2 form a piece of integers, and the "a" in the next piece
  // contradicts them. In the last case the "b" is in the first piece itself, which is refused
  // rather than read as text: even a first piece can return other_kinds.
  const other_case cases[] = {
      {"text after integers", "ID,x\n0,1\n1,2\n2,a\n3,4\n", 1},
      {"missing after integers", "ID,x\n0,1\n1,2\n2,\n3,4\n", 1},
      {"reals after integers", "ID,x\n0,1\n1,2\n2,3\n3,4.5\n", 1},
      {"integers after booleans", "ID,x\n0,true\n1,false\n2,3\n", 1},
      {"text late in the first piece", "ID,x\n0,1\n1,b\n", 0},
  };
  for (const other_case& c : cases) {
    SCOPED_TRACE(c.name);
    piece_source source(c.data, "r.csv", {});
    std::size_t start = 0;
    for (std::size_t p = 0; p < c.read_before; ++p) {
      table piece;
      ASSERT_EQ(source.read(start, 2, piece), piece_outcome::read);
      start += piece.rows();
    }
    table piece;
    EXPECT_EQ(source.read(start, 2, piece), piece_outcome::other_kinds);
  }
}

TEST(PieceSource, GivenKindsTypeTheFirstPieceToo) {
  // There is one kind for each column, in the header's order. The given kind decides over the look
  // of the piece: the 1 is read as a real, and y may have gaps though the one row read has none.
  // It does not bend the values, so 1.5 in a column of integers is refused below.
  piece_source source("ID,x,y\n0,1,true\n1,,\n", "r.csv", {},
                      {settled::integers, settled::reals, settled::booleans_or_missing});
  table piece;
  ASSERT_EQ(source.read(0, 1, piece), piece_outcome::read);
  EXPECT_EQ(dump(piece), "rows 1\nID integer: 0\nx real: r1\ny boolean_or_missing: T\n");
  piece_source integers("ID,x\n0,1.5\n", "r.csv", {}, {settled::integers, settled::integers});
  EXPECT_EQ(integers.read(0, 1, piece), piece_outcome::other_kinds);
}

TEST(PieceSource, LabelledRowsAreToldOnTheFirstPiece) {
  // The rows have three fields under a header of two names; the extra one in front is the label.
  piece_source source("ID,x\nk,0,1\nk,1,2\n", "r.csv", {});
  table piece;
  EXPECT_EQ(source.read(0, 10, piece), piece_outcome::labelled);
  EXPECT_FALSE(source.at_end());
}

TEST(PieceSource, HeaderAndRowsFailAsParseTable) {
  // The fourth input has two faults, an open quote and a byte that is not UTF-8, so it also checks
  // which of them is reported.
  const std::string failing[] = {
      "",
      "ID,x\n0,1\n1,2,3\n",
      "ID,x\n0,1\n1,\"open\n",
      "ID,x\n0,\"open\n\xFF",
      "ID,x\n0,1\n1,\xFF\n",
  };
  for (const std::string& data : failing) {
    SCOPED_TRACE(data);
    std::string want;
    try {
      parse_table(data, "r.csv");
    } catch (const error& e) {
      want = e.what();
    }
    // Had parse_table accepted the input, both texts would be empty and the comparison below would
    // pass without testing anything.
    ASSERT_FALSE(want.empty());
    std::string got;
    try {
      // Opening stands inside the try as well, because a failure may come from the constructor or
      // from a later read. Rows are read singly so that good pieces come before the bad row.
      piece_source source(data, "r.csv", {});
      table piece;
      while (!source.at_end())
        source.read(0, 1, piece);
    } catch (const error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, want);
  }
  column_selection needs;
  needs.required = {"Sig"};
  EXPECT_THROW(piece_source("ID,x\n0,1\n", "r.csv", needs), error);
}

TEST(PieceSource, FirstRowBytesAndAtEnd) {
  piece_source source("ID,x\n0,12\n1,2\n", "r.csv", {});
  // The first row is "0,12" and its line end, 5 bytes; the header is not counted.
  EXPECT_EQ(source.first_row_bytes(), 5u);
  EXPECT_FALSE(source.at_end());
  table piece;
  ASSERT_EQ(source.read(0, 2, piece), piece_outcome::read);
  EXPECT_TRUE(source.at_end());
  piece_source empty("ID,x\n\n", "r.csv", {});
  // The blank line after the header counts as 1 byte but is no row, so the source is at its end
  // before any read.
  EXPECT_EQ(empty.first_row_bytes(), 1u);
  EXPECT_TRUE(empty.at_end());
}

TEST(PieceSource, SurveyedPiecesAtAnyRowAreTheTablesRows) {
  std::mt19937 rng(17);
  for (const std::string& data : numbered_runs(9, 40)) {
    table whole = parse_table(data, "r.csv");
    run_survey survey = survey_table(data, "r.csv", {});
    piece_source source(data, "r.csv", {}, survey.kinds, &survey);
    for (int trial = 0; trial < 20; ++trial) {
      // The range includes whole.rows() itself, which asks for a piece of no rows, and the count
      // often reaches past the end. Successive starts are random, so the source also has to go
      // backwards.
      std::size_t first = rng() % (whole.rows() + 1);
      std::size_t count = 1 + rng() % 200;
      SCOPED_TRACE("rows from " + std::to_string(first) + ", " + std::to_string(count) + "\n" +
                   data);
      table piece;
      ASSERT_EQ(source.read(first, count, piece), piece_outcome::read);
      EXPECT_EQ(dump(piece), dump(rows_of(whole, first, count)));
    }
  }
}

TEST(PieceSource, SurveyedRunThatReadsOtherwiseHasChanged) {
  const std::string surveyed = "ID,x\n0,1\n1,2\n2,3\n";
  run_survey survey = survey_table(surveyed, "r.csv", {});
  const std::string changed[] = {
      "ID,x\n0,1\n1,2\n",            // fewer rows
      "ID,x\n0,1\n1,2\n2,3,4\n",     // more fields than the header
      "ID,x\n0,1\n1,2\n2,3\n3,4\n",  // rows past the surveyed end
      "ID\n0\n1\n2\n",               // other columns
  };
  for (const std::string& data : changed) {
    SCOPED_TRACE(data);
    try {
      piece_source source(data, "r.csv", {}, survey.kinds, &survey);
      table piece;
      // Asking for the three surveyed rows takes the reading up to the surveyed end, where both
      // missing and surplus rows show. A change may already be noticed on opening, so the
      // constructor is inside the try too.
      source.read(0, 3, piece);
      ADD_FAILURE() << "read as surveyed";
    } catch (const error& e) {
      EXPECT_EQ(e.detail(), "the file changed while it was read");
    }
  }
  // Another kind is the caller's to report.
  piece_source source("ID,x\n0,1\n1,a\n2,3\n", "r.csv", {}, survey.kinds, &survey);
  table piece;
  // The count of rows and fields is as surveyed and only the kind of x differs, so this comes back
  // as an outcome and not as an exception.
  EXPECT_EQ(source.read(0, 3, piece), piece_outcome::other_kinds);
}

TEST(PieceSource, WholeTableIsCutAndMovedOutWhole) {
  table whole = parse_table("ID,x,y\n0,1.5,a\n1,,b\n2,3,\n", "r.csv");
  // The text is taken now because the read of all rows below moves the columns out, after which
  // the table can no longer serve for comparison.
  std::string all = dump(whole);
  piece_source source(whole);
  table piece;
  // Rows 1 and 2 are all that is left of the five asked for. A part is cut out and leaves the
  // table intact, so this read has to come before the one that takes everything.
  ASSERT_EQ(source.read(1, 5, piece), piece_outcome::read);
  EXPECT_EQ(dump(piece), dump(rows_of(whole, 1, 2)));
  ASSERT_EQ(source.read(0, 3, piece), piece_outcome::read);
  EXPECT_EQ(dump(piece), all);
  // Moved out: its columns of no rows are still known.
  EXPECT_EQ(dump(source.empty_piece()), "rows 0\nID integer:\nx real:\ny text:\n");
}

TEST(PieceSource, EmptyPieceHasTheKeptColumnsOfTheKinds) {
  const std::string data = "ID,a,b,c,d\n0,1,x,true,\n1,2,y,,\n";
  // The column a is not kept and so does not appear in the empty piece. The column d has no value
  // in any row and comes out as real; c, with one value and one gap, as boolean_or_missing.
  piece_source guessed(data, "r.csv", column_selection::only({"ID", "b", "c", "d"}));
  table piece;
  ASSERT_EQ(guessed.read(0, 2, piece), piece_outcome::read);
  EXPECT_EQ(dump(guessed.empty_piece()),
            "rows 0\nID integer:\nb text:\nc boolean_or_missing:\nd real:\n");
  run_survey survey = survey_table(data, "r.csv", column_selection::only({"a", "c"}));
  // No kinds are passed here, so they come from the survey, and the empty piece is known before
  // anything is read.
  piece_source surveyed(data, "r.csv", column_selection::only({"a", "c"}), {}, &survey);
  EXPECT_EQ(dump(surveyed.empty_piece()), "rows 0\na integer:\nc boolean_or_missing:\n");
}

// What reading a run in order in pieces of `rows` comes to, as text: each
// outcome, piece and end, the kinds, any failure, and the row-number check.
template <typename Open>
std::string read_in_pieces(Open open, std::size_t rows) {
  // The text grows as the reading goes on and is kept when an error is thrown, so two readings
  // match only if they fail after the same pieces. The row-number check is added after the catch
  // and is therefore compared for failed readings too.
  std::string out;
  row_number_check ids;
  ids.name = "ID";
  try {
    piece_source source = open(&ids);
    out += "first row " + std::to_string(source.first_row_bytes()) + ", bytes " +
           std::to_string(source.bytes()) + "\n";
    piece_outcome got = piece_outcome::read;
    for (std::size_t start = 0; !source.at_end() && got == piece_outcome::read;) {
      table piece;
      got = source.read(start, rows, piece);
      // The end is noted after each read, so a source that finds it one piece late gives a
      // different text.
      out +=
          "outcome " + std::to_string(static_cast<int>(got)) + (source.at_end() ? ", end\n" : "\n");
      if (got == piece_outcome::read) out += dump(piece);
      start += piece.rows();
    }
    out += "kinds";
    for (settled k : source.kinds())
      out += " " + std::to_string(static_cast<int>(k));
    out += "\n";
  } catch (const error& e) {
    out += std::string("failed: ") + e.what() + "\n";
  }
  return out + "ids " + check_of(ids);
}

// Reads `data` through windows of a few sizes, small ones forcing growth,
// in pieces of a few sizes, expecting exactly what reading it mapped gives.
void expect_window_reads_as_mapped(const std::string& data, const column_selection& keep = {}) {
  workdir dir;
  dir.write("r.csv", data);
  const std::string path = dir.path() + "/r.csv";
  for (std::size_t rows : {1, 3, 64, 1000}) {
    // The data is passed from memory but under the file's path, because a failure may name the
    // file and the texts are compared whole.
    std::string mapped = read_in_pieces(
        [&](row_number_check* ids) { return piece_source(data, path, keep, {}, nullptr, ids); },
        rows);
    // Windows of 1 and 7 bytes are shorter than many rows and must grow to hold one, while 65536
    // bytes take in a small run at once.
    for (std::size_t window : {1, 7, 64, 1 << 16}) {
      SCOPED_TRACE(std::to_string(rows) + " rows a piece, a window of " + std::to_string(window) +
                   "\n" + data);
      EXPECT_EQ(
          read_in_pieces(
              [&](row_number_check* ids) { return piece_source(path, keep, ids, window); }, rows),
          mapped);
    }
  }
}

TEST(PieceSourceWindow, ReadsAsMappedWhateverTheLinesAndTheirEnds) {
  // The field is over 300 bytes long, more than the three smaller windows, and its second line,
  // 0,1, would pass for a row if the open quote were forgotten when a window grows.
  std::string long_field = "\"" + std::string(300, 'q') + "\n0,1\n\"";
  const struct {
    const char* name;
    std::string data;
  } runs[] = {
      {"quoted fields over lines that look like rows",
       "ID,x,y\n0,\"a\n1,2,3\n2,3\",b\n1,\"\"\"q\"\"\n,\n\",c\n2,3," + long_field + "\n"},
      {"CR LF", "ID,x\r\n0,1\r\n1,\"a\r\nb\"\r\n2,3\r\n"},
      {"CR only", "ID,x\r0,1\r1,2\r2,\"a\rb\"\r"},
      {"a byte-order mark", "\xEF\xBB\xBFID,x\n0,1\n1,2\n"},
      {"no last line end", "ID,x\n0,1\n1,2"},
      {"blank lines", "\n  \nID,x\n\n0,1\n \t\n\n1,2\n\n"},
      {"labelled rows", "ID,x\nk,0,1\nk,1,2\n"},
      {"another kind late", "ID,x\n0,1\n1,2\n2,3\n3,a\n4,5\n"},
      {"row numbers that disagree", "ID,x\n0,1\n1,2\n7,3\n3,4\n"},
      {"short rows", "ID,x,y\n0\n1,2\n2,3,4\n"},
      {"no rows", "ID,x\n\n"},
      {"a header without line end", "ID,x"},
      {"nothing", ""},
      {"blank lines only", "\n\n  \n"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    expect_window_reads_as_mapped(run.data);
  }
  column_selection some = column_selection::only({"x"});
  some.required = {"x"};
  expect_window_reads_as_mapped("ID,x,y\n0,1,2\n1,,3\n", some);
  // There is no column z, so here the failure and its message have to agree.
  some.required = {"z"};
  expect_window_reads_as_mapped("ID,x,y\n0,1,2\n1,,3\n", some);
}

// Failures are the whole file's, met on the same piece: rows of too many
// fields, a quote never closed, and bytes not UTF-8 anywhere, before or
// after another failure, or just past a piece's end.
TEST(PieceSourceWindow, FailsAsMappedOnTheSamePiece) {
  // The 40 good rows put the bad one behind several pieces and small windows: in pieces of three
  // rows, row 40 is in the 14th. In pieces of 64 the same row falls into the first.
  std::string rows = "ID,x\n";
  for (int r = 0; r < 40; ++r)
    rows += std::to_string(r) + "," + std::to_string(r * 3) + "\n";
  const std::string failing[] = {
      rows + "40,1,2\n41,2\n",    rows + "40,\"open\n41,2\n", rows + "40,\"open\n41,2\n\xFF",
      rows + "40,1,2\n41,\xFF\n", "ID,\xFF\n0,1\n",           "ID,\"x\n0,1\n",
  };
  for (const std::string& data : failing) {
    SCOPED_TRACE(data);
    expect_window_reads_as_mapped(data);
  }
  // A byte that is not UTF-8 at each offset, so at each place in and
  // after the pieces and the windows.
  for (std::size_t at = 5; at < rows.size(); at += 3) {
    std::string data = rows;
    // This byte opens a two-byte character, but an ASCII byte or the end of the data follows, so
    // it is never completed. Offset 5 is the first byte after the header.
    data[at] = '\xC3';
    SCOPED_TRACE(at);
    expect_window_reads_as_mapped(data);
  }
}

TEST(PieceSourceWindow, ReadsRandomRunsAsMapped) {
  for (const std::string& data : numbered_runs(5, 24))
    expect_window_reads_as_mapped(data);
  std::mt19937 rng(11);
  // Every third run is made with labels, which numbered_runs leaves out, so that the labelled
  // outcome is compared as well.
  for (int i = 0; i < 12; ++i)
    expect_window_reads_as_mapped(random_run(rng, 1 + rng() % 200, i % 3 == 0));
}

}  // namespace
}  // namespace quenlay
