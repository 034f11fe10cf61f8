// Any bytes read as a run file give a table or a quenlay::error; a table
// written out and read again gives back its columns, kinds and cells. The
// scanner's records are those of a plain splitter that follows its rules.
//
// Every kind survives writing: integers as written, reals in shortest form
// (read back to the same bits, "-0.0" and "inf" included), booleans as
// True/False, texts quoted where they must be. A missing cell of any kind
// writes as an empty field, which reads back as missing; present texts are
// never empty (an empty field is a missing-value marker), so nothing is lost.
// Only a column without a present cell, as in a table without rows, loses
// its kind: it reads back real.
// Reading only some columns must give the same outcome and the same cells,
// and the driver's label check refuses only labels of more than one field.
// Reading in ranges of rows on threads reads alike, and so does reading in
// pieces on a guess of the kinds wherever the guess holds.
// Every diagnostic is one printable line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "error.h"
#include "merge.h"
#include "table/reader.h"
#include "table/run_fixtures.h"
#include "table/scanner.h"
#include "table/writer.h"

namespace quenlay::fuzz {
namespace {

struct outcome {
  std::optional<table> result;
  std::string failure;
};

outcome parse(std::string_view bytes, const column_selection& keep,
              label_check check_labels = nullptr) {
  outcome o;
  try {
    o.result = parse_table(bytes, "fuzz.csv", keep, check_labels);
  } catch (const error& e) {
    expect_printable(e);
    o.failure = e.what();
  }
  return o;
}

// The columns that the driver reads from every run after the first.
const column_selection& statistics_and_id() {
  static const column_selection keep = [] {
    std::vector<std::string> names = statistic_names();
    names.push_back("ID");
    return column_selection::only(std::move(names));
  }();
  return keep;
}

// Reading only some columns still splits and checks every field: the same
// outcome, and the same cells in the columns kept.
void check_selection(const outcome& all, const outcome& some) {
  if (all.result.has_value() != some.result.has_value() || all.failure != some.failure) {
    fail("reading some columns: [" + some.failure + "], reading all: [" + all.failure + "]");
  }
  if (!all.result) return;
  const table& whole = *all.result;
  const table& part = *some.result;
  if (part.rows() != whole.rows()) fail("reading some columns gives another row count");
  std::size_t kept = 0;
  for (const column& c : whole.columns()) {
    if (!statistics_and_id().wants(c.name)) continue;
    if (kept >= part.columns().size()) fail("reading some columns drops " + c.name);
    const column& p = part.columns()[kept++];
    if (p.name != c.name) fail("reading some columns gives " + p.name + " for " + c.name);
    expect_same_cells(p, c, "selected column " + c.name);
  }
  if (kept != part.columns().size()) fail("reading some columns keeps an unselected one");
  if (bool(part.labels()) != bool(whole.labels())) fail("row labels differ with the selection");
  if (whole.labels()) {
    const std::vector<column>& a = whole.labels()->fields;
    const std::vector<column>& b = part.labels()->fields;
    if (a.size() != b.size()) fail("label width differs with the selection");
    for (std::size_t i = 0; i < a.size(); ++i)
      expect_same_cells(b[i], a[i], "label field " + std::to_string(i));
  }
}

// The public naming of header fields names the table's columns alike.
void check_names(std::string_view bytes, const table& t) {
  scanner records(bytes, "fuzz.csv");
  records.next();
  std::vector<std::string> names = name_columns(records.fields());
  if (names.size() != t.columns().size()) fail("name_columns gives another count of names");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != t.columns()[i].name) {
      fail("name_columns names column " + std::to_string(i) + " " + names[i] + ", the reader " +
           t.columns()[i].name);
    }
  }
}

// The driver's check of label widths refuses rows labelled by more than one
// field, and changes nothing else.
void check_label_width(const outcome& all, const outcome& checked) {
  if (!all.result) {
    if (checked.result) fail("a run that does not read reads with the label check");
    return;
  }
  std::size_t width = all.result->labels() ? all.result->labels()->fields.size() : 0;
  if (width > 1) {
    if (checked.result)
      fail("rows labelled by " + std::to_string(width) + " fields pass the check");
    return;
  }
  if (!checked.result)
    fail("the label check refuses a width of " + std::to_string(width) + ": " + checked.failure);
  const table& a = *all.result;
  const table& b = *checked.result;
  if (a.rows() != b.rows() || a.columns().size() != b.columns().size()) {
    fail("the label check changes the table's shape");
  }
  for (std::size_t i = 0; i < a.columns().size(); ++i)
    expect_same_cells(b.columns()[i], a.columns()[i],
                      "with the label check, " + a.columns()[i].name);
}

// Records as the scanner's rules make them, byte by byte: a byte-order mark
// in front is skipped; a record ends at LF, CR LF or CR; a line of spaces and
// tabs only is no record but counts; a field that opens with a quote runs to
// the closing one (a doubled quote is one quote, line breaks are data and are
// not counted), and what follows it up to the next delimiter joins it as it
// stands. False if a quoted field is never closed.
struct record {
  std::size_t line;
  std::vector<std::string> fields;
};

bool plain_records(std::string_view d, std::vector<record>& out) {
  std::size_t i = d.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t line = 1;
  auto delimiter = [&](std::size_t at) { return d[at] == ',' || d[at] == '\n' || d[at] == '\r'; };
  auto skip_line_end = [&] { i += d[i] == '\r' && i + 1 < d.size() && d[i + 1] == '\n' ? 2 : 1; };
  for (;;) {
    std::size_t j = i;
    while (j < d.size() && (d[j] == ' ' || d[j] == '\t'))
      ++j;
    if (j == d.size()) return true;
    if (d[j] == '\n' || d[j] == '\r') {
      i = j;
      skip_line_end();
      ++line;
      continue;
    }
    record r{line, {}};
    for (;;) {
      std::string field;
      if (i < d.size() && d[i] == '"') {
        ++i;
        for (;;) {
          std::size_t quote = d.find('"', i);
          if (quote == std::string_view::npos) return false;
          field.append(d.substr(i, quote - i));
          i = quote + 1;
          if (i < d.size() && d[i] == '"') {
            field += '"';
            ++i;
            continue;
          }
          break;
        }
      }
      while (i < d.size() && !delimiter(i))
        field += d[i++];
      r.fields.push_back(std::move(field));
      if (i < d.size() && d[i] == ',') {
        ++i;
        continue;
      }
      if (i < d.size()) skip_line_end();
      ++line;
      break;
    }
    out.push_back(std::move(r));
  }
}

void check_scanner(std::string_view bytes) {
  std::vector<record> want;
  bool closed = plain_records(bytes, want);
  scanner records(bytes, "fuzz.csv");
  std::size_t n = 0;
  try {
    for (; records.next(); ++n) {
      if (n == want.size()) fail("the scanner finds more than " + std::to_string(n) + " records");
      const record& w = want[n];
      auto got = records.fields();
      std::string where = "record " + std::to_string(n);
      if (records.line() != w.line) {
        fail(where + " is on line " + std::to_string(records.line()) + ", not " +
             std::to_string(w.line));
      }
      if (got.size() != w.fields.size()) {
        fail(where + " has " + std::to_string(got.size()) + " fields, not " +
             std::to_string(w.fields.size()));
      }
      for (std::size_t f = 0; f < got.size(); ++f) {
        if (got[f] != w.fields[f]) {
          fail(where + ", field " + std::to_string(f) + ": [" + std::string(got[f]) + "], not [" +
               w.fields[f] + "]");
        }
      }
    }
  } catch (const error& e) {
    expect_printable(e);
    if (closed) fail(std::string("the scanner fails on closed quotes: ") + e.what());
    if (n != want.size()) fail("the scanner fails before the unclosed record");
    return;
  }
  if (!closed) fail("the scanner takes a quoted field that is never closed");
  if (n != want.size())
    fail("the scanner finds " + std::to_string(n) + " records, not " + std::to_string(want.size()));
}

// Reading in ranges of rows on threads, however small the ranges, gives
// the table, the failure and the row-number check of reading in order.
void check_ranges(std::string_view bytes, const outcome& all) {
  row_number_check in_order_ids, ranged_ids;
  in_order_ids.name = ranged_ids.name = "ID";
  outcome in_order, ranged;
  try {
    in_order.result = parse_table(bytes, "fuzz.csv", {}, nullptr, &in_order_ids);
  } catch (const error& e) {
    in_order.failure = e.what();
  }
  std::size_t range_bytes = 1 + bytes.size() % 29;
  try {
    ranged.result = test::read_in_ranges(bytes, "fuzz.csv", ranged_ids, 3, range_bytes);
  } catch (const error& e) {
    ranged.failure = e.what();
  }
  if (in_order.failure != all.failure) fail("the row-number check changes the outcome");
  if (ranged.failure != in_order.failure ||
      ranged.result.has_value() != in_order.result.has_value())
    fail("in ranges: [" + ranged.failure + "], in order: [" + in_order.failure + "]");
  if (in_order_ids.found != ranged_ids.found || in_order_ids.row != ranged_ids.row ||
      in_order_ids.field != ranged_ids.field || in_order_ids.missing != ranged_ids.missing) {
    fail("in ranges the row numbers disagree at another row");
  }
  if (!in_order.result) return;
  const table& a = *in_order.result;
  const table& b = *ranged.result;
  if (a.rows() != b.rows() || a.columns().size() != b.columns().size())
    fail("in ranges the table has another shape");
  for (std::size_t i = 0; i < a.columns().size(); ++i) {
    if (b.columns()[i].name != a.columns()[i].name) fail("in ranges a column has another name");
    expect_same_cells(b.columns()[i], a.columns()[i], "in ranges, " + a.columns()[i].name);
  }
  if (bool(a.labels()) != bool(b.labels())) fail("in ranges the rows are labelled otherwise");
  if (a.labels()) {
    if (a.labels()->fields.size() != b.labels()->fields.size())
      fail("in ranges the labels have another width");
    for (std::size_t i = 0; i < a.labels()->fields.size(); ++i)
      expect_same_cells(b.labels()->fields[i], a.labels()->fields[i], "in ranges, a label");
  }
}

// Reading a piece of rows at a time, each typed as the first piece settled
// its columns: where every piece is given, they are the table's rows, and
// the row-number check agrees; a run that does not read never gives them
// all, and labelled rows give none.
void check_pieces(std::string_view bytes, const outcome& all, std::size_t size) {
  row_number_check in_order_ids, piece_ids;
  in_order_ids.name = piece_ids.name = "ID";
  try {
    parse_table(bytes, "fuzz.csv", {}, nullptr, &in_order_ids);
  } catch (const error&) {
  }
  std::size_t piece_rows = 1 + size % 7;
  std::vector<table> pieces;
  try {
    piece_source source(bytes, "fuzz.csv", {}, {}, nullptr, &piece_ids);
    std::size_t start = 0;
    while (!source.at_end()) {
      table piece;
      piece_outcome got = source.read(start, piece_rows, piece);
      if (got != piece_outcome::read) {
        if (all.result && bool(all.result->labels()) != (got == piece_outcome::labelled))
          fail("in pieces, labelled rows are told otherwise");
        return;
      }
      start += piece.rows();
      pieces.push_back(std::move(piece));
    }
  } catch (const error& e) {
    expect_printable(e);
    if (all.result) fail(std::string("in pieces a run that reads fails: ") + e.what());
    return;
  }
  if (!all.result) fail("in pieces a run that does not read is read: [" + all.failure + "]");
  const table& whole = *all.result;
  if (whole.labels()) fail("in pieces labelled rows are read");
  std::size_t start = 0;
  for (const table& piece : pieces) {
    if (piece.columns().size() != whole.columns().size())
      fail("in pieces a piece has another column count");
    std::vector<std::size_t> rows(piece.rows());
    for (std::size_t r = 0; r < rows.size(); ++r)
      rows[r] = start + r;
    if (start + rows.size() > whole.rows()) fail("in pieces there are more rows");
    for (std::size_t i = 0; i < whole.columns().size(); ++i) {
      const column& want = whole.columns()[i];
      if (piece.columns()[i].name != want.name) fail("in pieces a column has another name");
      column slice = gather(want, rows);
      slice.type = want.type;
      expect_same_cells(piece.columns()[i], slice, "in pieces, " + want.name);
    }
    start += rows.size();
  }
  if (start != whole.rows()) fail("in pieces there are fewer rows");
  if (in_order_ids.found != piece_ids.found || in_order_ids.row != piece_ids.row ||
      in_order_ids.field != piece_ids.field || in_order_ids.missing != piece_ids.missing) {
    fail("in pieces the row numbers disagree at another row");
  }
}

// Counting the rows in ranges on threads gives the count, failure and
// row-number check of counting in order, and marks where the rows begin:
// read from a mark, the first record is that row's.
void check_counted_ranges(std::string_view bytes) {
  row_number_check in_order_ids, ranged_ids;
  in_order_ids.name = ranged_ids.name = "ID";
  std::optional<run_survey> in_order, ranged;
  std::string in_order_failure, ranged_failure;
  try {
    in_order = survey_table(bytes, "fuzz.csv", {}, &in_order_ids, nullptr, false);
  } catch (const error& e) {
    in_order_failure = e.what();
  }
  try {
    ranged = count_rows(bytes, "fuzz.csv", {}, &ranged_ids, nullptr, 3, 1 + bytes.size() % 23);
  } catch (const error& e) {
    ranged_failure = e.what();
  }
  if (ranged_failure != in_order_failure)
    fail("counted in ranges: [" + ranged_failure + "], in order: [" + in_order_failure + "]");
  if (!in_order) return;
  if (ranged->rows != in_order->rows || ranged->label_fields != in_order->label_fields)
    fail("counted in ranges, another count of rows");
  if (in_order_ids.found != ranged_ids.found || in_order_ids.row != ranged_ids.row ||
      in_order_ids.field != ranged_ids.field || in_order_ids.missing != ranged_ids.missing) {
    fail("counted in ranges, the row numbers disagree at another row");
  }
  if (ranged->label_fields != 0) return;
  std::vector<std::vector<std::string>> records;
  scanner all(bytes, "fuzz.csv");
  all.next();  // the header
  while (all.next())
    records.emplace_back(all.fields().begin(), all.fields().end());
  for (const run_survey::mark& m : ranged->marks) {
    if (m.row >= records.size()) fail("counted in ranges, a mark past the rows");
    scanner from(bytes, "fuzz.csv", false, m.offset);
    if (!from.next() ||
        std::vector<std::string>(from.fields().begin(), from.fields().end()) != records[m.row])
      fail("counted in ranges, the mark of row " + std::to_string(m.row) +
           " is not where it begins");
  }
}

// The table with a row key: its "ID" column if it has one and others beside
// it, else the row numbers in a new "ID" column. A lone key column is not
// used, since a row of one empty field writes as a blank line, which is no row.
table keyed(const table& t) {
  if (t.find("ID") != nullptr && t.columns().size() > 1) {
    table k = t;
    k.set_row_key("ID");
    return k;
  }
  table k(t.rows());
  std::vector<std::int64_t> numbers(t.rows());
  for (std::size_t r = 0; r < numbers.size(); ++r)
    numbers[r] = static_cast<std::int64_t>(r);
  k.push_back(column::of_integers("ID", std::move(numbers)));
  for (column c : t.columns()) {
    // Here an "ID" column is the only one: it stays beside the new key.
    if (c.name == "ID") c.name = "ID.own";
    k.push_back(std::move(c));
  }
  k.set_row_key("ID");
  return k;
}

void check_round_trip(const table& t, std::size_t size) {
  table k = keyed(t);
  std::string text = format_table(k);
  // Blocks far smaller than a row flush in the middle of cells' room and
  // break the copying of repeated reals across blocks: the same text.
  if (format_table(k, 1 + size % 61) != text) fail("the text depends on the block size");
  table back;
  try {
    back = parse_table(text, "master.csv");
  } catch (const error& e) {
    fail(std::string("the written table does not read back: ") + e.what());
  }
  if (back.rows() != k.rows()) {
    fail("read back " + std::to_string(back.rows()) + " rows of " + std::to_string(k.rows()));
  }
  if (back.labels()) fail("the written table reads back with row labels");
  if (back.columns().size() != k.columns().size() + 1) fail("read back another column count");
  const column& key = back.columns()[0];
  if (key.name != k.key()->name) fail("the key reads back named " + key.name);
  expect_read_back(key, *k.key(), "key " + key.name);
  for (std::size_t i = 0; i < k.columns().size(); ++i) {
    const column& want = k.columns()[i];
    const column& got = back.columns()[i + 1];
    if (got.name != want.name) fail("column " + want.name + " reads back named " + got.name);
    expect_read_back(got, want, "column " + want.name);
  }
}

}  // namespace
}  // namespace quenlay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlay;
  using namespace quenlay::fuzz;
  std::string_view bytes = as_text(data, size);
  check_scanner(bytes);
  outcome all = parse(bytes, {});
  check_selection(all, parse(bytes, statistics_and_id()));
  check_label_width(all, parse(bytes, {}, require_one_label_field));
  check_ranges(bytes, all);
  check_pieces(bytes, all, size);
  check_counted_ranges(bytes);
  if (!all.result) return 0;
  check_names(bytes, *all.result);
  check_round_trip(*all.result, size);
  return 0;
}
