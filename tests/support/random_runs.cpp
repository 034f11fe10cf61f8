/*
 * Generates random CSV text for tests, drawing every choice from the caller's engine, so that an
 * engine in the same state gives the same text again in the same build. Adding, removing or
 * reordering a draw changes everything generated after it. random_runs makes a few tiny files that
 * share their words by column, generate_run one run shaped by its options with the offsets of its
 * rows, and random_run a table whose columns change at random rows.
 */
#include "support/random_runs.h"

#include <algorithm>
#include <numeric>

#include "support/runs.h"

namespace quenlay::test {

files random_runs(std::mt19937& random) {
  static const std::vector<std::string> vocabulary = {"0",
                                                      "1",
                                                      "-0",
                                                      "7",
                                                      "+3",
                                                      "-12",
                                                      "1.5",
                                                      "-0.0",
                                                      "2e3",
                                                      "1e-300",
                                                      "NA",
                                                      "",
                                                      "nan",
                                                      "true",
                                                      "False",
                                                      "x",
                                                      "y z",
                                                      "\"a,b\"",
                                                      "\"c\nd\"",
                                                      "9223372036854775807",
                                                      "123456789012345678901",
                                                      " 4 ",
                                                      "0.1",
                                                      "inf"};
  // `n` must be at least 1: for 0, n - 1 wraps to the largest size_t and the result is no longer a
  // usable index.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::size_t rows = 1 + pick(6), runs_count = 1 + pick(3);
  // Words are drawn once per column and shared by the runs, so a statistic has the same three
  // candidates in each file. Draws may repeat, which can leave a column with a single word.
  std::vector<std::vector<std::string>> words(8);
  for (auto& w : words) {
    for (int k = 0; k < 3; ++k)
      w.push_back(vocabulary[pick(vocabulary.size())]);
  }
  files runs;
  for (std::size_t i = 0; i < runs_count; ++i) {
    std::string text = run_header + (i == 0 ? ",Extra" : "") + "\n";
    for (std::size_t r = 0; r < rows; ++r) {
      text += std::to_string(r);
      // Column 6 is Extra, which only the first run's header names; the other runs stop after the
      // six statistics.
      for (std::size_t col = 0; col < (i == 0 ? 7u : 6u); ++col)
        text += "," + words[col][pick(3)];
      text += "\n";
    }
    runs.push_back({"r" + std::to_string(i) + ".csv", text});
  }
  return runs;
}

generated_run generate_run(std::mt19937& random, const run_shape& shape) {
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  // The fraction is not padded with zeros: draws of 3 and 42 give "3.42", not "3.00042".
  auto real = [&] {
    return (pick(2) ? "-" : "") + std::to_string(pick(100)) + "." + std::to_string(pick(100000));
  };
  const std::string end = shape.crlf ? "\r\n" : "\n";
  generated_run run;
  std::string& t = run.text;
  t = run_header + (shape.first ? ",Note,Count,Flag,Sparse" : ",Note") + end;
  std::vector<std::size_t> labels(shape.rows);
  std::iota(labels.begin(), labels.end(), 0);
  std::shuffle(labels.begin(), labels.end(), random);
  // The last sixteenth of the rows, rounded down, is late: 100 rows give 94, so rows 94 to 99,
  // while fewer than 16 rows have no late ones.
  const std::size_t late = shape.rows - shape.rows / 16;
  for (std::size_t r = 0; r < shape.rows; ++r) {
    // Taken before the label and the ID are added, so it is the byte offset of the whole row.
    // Lines inside a quoted note are not recorded.
    run.row_starts.push_back(t.size());
    bool is_late = shape.late_kinds && r >= late;
    // About one label in 40 takes the real form, such as "12.0".
    if (shape.labelled) t += std::to_string(labels[r]) + (pick(40) == 0 ? ".0," : ",");
    t += std::to_string(shape.first_id + r);
    t += "," + std::to_string(pick(2));
    t += "," + (is_late && pick(8) == 0 ? std::string("NA") : std::to_string(pick(2)));
    t += "," + real();
    t += "," + std::to_string(static_cast<int>(pick(2000)) - 1000);
    t += "," + (pick(10) == 0 ? std::string() : real());
    t += "," + std::to_string(pick(9)) + (is_late && pick(4) == 0 ? ".5" : "");
    t += ",";
    // Zero for note_every means no quoted notes, and is tested first because pick cannot take it.
    if (shape.note_every != 0 && pick(shape.note_every) == 0) {
      std::string note = "\"row " + std::to_string(r) + ", said \"\"hé\"\"";
      // note_bytes must be at least 1 here. The length is checked before each added line, so a
      // note may end somewhat longer than `want`.
      std::size_t want = pick(shape.note_bytes);
      while (note.size() < want) {
        note += pick(2) ? "\n" : "\r\n";
        // Seven fields, as in a row of statistics: row 5 adds "6,1,0,0.5,1,2,3". The quotes that
        // sometimes follow are a doubled pair, which leaves the field open.
        note += std::to_string(r + 1) + ",1,0,0.5,1,2,3" + (pick(3) == 0 ? "\"\"" : "");
      }
      t += note + "\"";
    } else {
      t += pick(2) ? "plain" : "";
    }
    if (shape.first) {
      static const char* const forms[] = {"7", "+3", "007", "-0", "12"};
      t += "," + (is_late && pick(20) == 0 ? std::string("many") : forms[pick(5)]);
      t += "," + (is_late && pick(10) == 0 ? std::string("NA") : pick(2) ? "true" : "False");
      t += "," + (is_late ? real() : std::string());
    }
    t += end;
  }
  return run;
}

std::string random_run(std::mt19937& rng, std::size_t rows, bool labelled) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* header = "ID,A,B,C,D,E\n";
  std::string out = header;
  // The row at which each of A to E changes, from 0 to `rows`. At 0 the column has its later form
  // from the start; at `rows` the change never comes.
  std::size_t turn[5];
  for (std::size_t& t : turn)
    t = pick(rows + 1);
  const char* ends[] = {"\n", "\r\n"};
  const char* eol = ends[pick(2)];
  // In three cases out of four this is rows + 1, which no row reaches, so the IDs stay numeric.
  // Otherwise one row may get the ID "x".
  std::size_t id_off = pick(4) == 0 ? pick(rows + 1) : rows + 1;
  for (std::size_t r = 0; r < rows; ++r) {
    std::string row;
    // About a third of the later labels are empty, but the first row always has its label and,
    // below, its E field: seven fields against the header's six, which shows that the rows are
    // labelled.
    if (labelled) row += (r == 0 || pick(3) != 0) ? "n" + std::to_string(r) + "," : ",";
    row += r == id_off ? "x" : (pick(9) == 0 ? std::to_string(r) + ".0" : std::to_string(r));
    // A: integers, a missing cell after the turn, sometimes "-0".
    row += "," + (r >= turn[0] && pick(3) == 0 ? std::string("NA")
                                               : (pick(7) == 0 ? "-0" : std::to_string(pick(50))));
    // B: integers, then reals.
    row += "," + (r >= turn[1] ? std::to_string(pick(100)) + ".5" : std::to_string(pick(100)));
    // C: booleans, then a number, which makes the column text.
    row += "," + std::string(r == turn[2] ? "7" : (pick(2) != 0 ? "True" : "false"));
    // D: quoted texts with line breaks and quotes, or a plain number.
    const char* texts[] = {"\"a\nb\"", "\"x,\"\"y\"\"\"", "\"c\r\nd\"", "12", "\"\"", "plain"};
    row += "," + std::string(r >= turn[3] ? texts[pick(6)] : "3");
    // E: often absent (a short row), else an integer or after the turn a text.
    if (pick(4) != 0 || (labelled && r == 0))
      row += "," + (r >= turn[4] ? std::string("t") : std::to_string(r));
    out += row + eol;
    if (pick(20) == 0) out += std::string(pick(2) != 0 ? "  " : "") + eol;  // a blank line
  }
  return out;
}

}  // namespace quenlay::test
