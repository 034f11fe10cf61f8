// Records and fields of the run-file dialect, and UTF-8 validation.
#include "table/scanner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "error.h"

namespace quenlay {
namespace {

// Feeds byte strings to the scanner and compares the records it yields, each with its line number
// and unquoted fields. The scan helper calls next() until it returns false and collects a record
// per turn; fixed cases pin down the dialect, and a long random input is checked against the
// fields it was built from. Other tests cover quotes that never close, find_invalid_utf8 and
// line_of_offset. Lines count from 1 and byte offsets from 0, and a line break inside quotes does
// not advance the line number.
struct record {
  std::size_t line;
  std::vector<std::string> fields;

  bool operator==(const record&) const = default;
  // GoogleTest prints records through this when a comparison fails; the brackets make empty fields
  // and outer spaces visible.
  friend std::ostream& operator<<(std::ostream& os, const record& r) {
    os << "line " << r.line << ":";
    for (const std::string& f : r.fields)
      os << " [" << f << "]";
    return os;
  }
};

// The fields are copied into strings, so the records do not depend on the scanner, which is gone
// on return. An error thrown by next() passes through to the caller and the records so far are
// lost.
std::vector<record> scan(std::string_view data) {
  scanner s(data, "run.csv");
  std::vector<record> out;
  while (s.next())
    out.push_back({s.line(), {s.fields().begin(), s.fields().end()}});
  return out;
}

struct scan_case {
  const char* name;
  std::string data;
  std::vector<record> expected;
};

TEST(Scanner, SplitsRecordsAndFields) {
  const scan_case cases[] = {
      {"LF", "a,b\n1,2\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"CR LF", "a,b\r\n1,2\r\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"lone CR", "a,b\r1,2\r3,4", {{1, {"a", "b"}}, {2, {"1", "2"}}, {3, {"3", "4"}}}},
      // CR LF is one line end; a CR before it is a line of its own.
      {"mixed ends", "a\r\n\rb\n\r\nc", {{1, {"a"}}, {3, {"b"}}, {5, {"c"}}}},
      {"no final line end", "a\n1", {{1, {"a"}}, {2, {"1"}}}},
      {"blank lines skipped but counted",
       "\n  \n\ta,b\n \t \n1,2\n\n\n",
       {{3, {"\ta", "b"}}, {5, {"1", "2"}}}},
      {"blank line at the end without line end", "a\n  ", {{1, {"a"}}}},
      {"a form feed line is no blank line", "a\n\f\nb\n", {{1, {"a"}}, {2, {"\f"}}, {3, {"b"}}}},
      {"spaces belong to the field", " a , b \n", {{1, {" a ", " b "}}}},
      {"quoted comma", "\"a,b\",c\n", {{1, {"a,b", "c"}}}},
      {"doubled quotes", "\"a,\"\"b\"\"\"\n", {{1, {"a,\"b\""}}}},
      {"only a doubled quote", "\"\"\"\",x\n", {{1, {"\"", "x"}}}},
      {"empty quoted field", "\"\",x\n", {{1, {"", "x"}}}},
      {"several unquoted in one record",
       "\"a\"\"b\",\"c\"\"d\",e,\"f\"g\n",
       {{1, {"a\"b", "c\"d", "e", "fg"}}}},
      {"quoted line breaks are data and not counted",
       "h\n\"1\n2\r\n3\r4\",x\nnext\n",
       {{1, {"h"}}, {2, {"1\n2\r\n3\r4", "x"}}, {3, {"next"}}}},
      {"blank lines inside quotes are data",
       "\"a\n\n \nb\",c\nd\n",
       {{1, {"a\n\n \nb", "c"}}, {2, {"d"}}}},
      {"quoted field at the very end", "\"abc\"", {{1, {"abc"}}}},
      {"text after the closing quote joins", "\"ab\"cd,e\n", {{1, {"abcd", "e"}}}},
      {"space after the closing quote joins", "\"ab\" ,x\n", {{1, {"ab ", "x"}}}},
      {"quote after the closing quote is ordinary", "\"ab\"c\"d\n", {{1, {"abc\"d"}}}},
      {"doubled quote then trailing text", "\"a\"\"b\"c\n", {{1, {"a\"bc"}}}},
      {"quote inside an unquoted field", "ab\"c,d\"\n", {{1, {"ab\"c", "d\""}}}},
      {"a field that does not begin with a quote is unquoted",
       " \"a,b\"\n",
       {{1, {" \"a", "b\""}}}},
      {"trailing comma", "a,b,\n1,2,", {{1, {"a", "b", ""}}, {2, {"1", "2", ""}}}},
      {"a line of commas is a record", "a\n,,\n", {{1, {"a"}}, {2, {"", "", ""}}}},
      {"empty input", "", {}},
      {"blank lines only", "\n \t\r\n\r", {}},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.data), c.expected);
  }
}

// Records of many fields, some longer than the 64 bytes that the scanner
// looks at at a time, some quoted with delimiters inside, between blank
// lines and line ends of every kind, against the fields they were made of.
TEST(Scanner, LongRandomInputMatchesTheFieldsWrittenOut) {
  std::mt19937 rng(7);
  // Gives 0 to n - 1; n must not be zero.
  auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const std::string alphabet = "abcXYZ019 .-\t,\"\n\r";
  const char* const line_ends[] = {"\n", "\r\n", "\r"};
  std::string data;
  std::vector<record> expected;
  // Follows the scanner's count: one step for each record or blank line, however many line breaks
  // its quoted fields hold.
  std::size_t line = 1;
  for (int r = 0; r < 3000; ++r) {
    if (below(10) == 0) {
      // Not empty: after a lone CR, a bare LF would end that same line.
      data += below(2) ? " \t" : " ";
      data += line_ends[below(3)];
      ++line;
    }
    record rec{line, {}};
    std::size_t fields = 1 + below(12);
    for (std::size_t f = 0; f < fields; ++f) {
      // About one field in eight has 60 to 199 characters, enough to reach past a 64-byte block;
      // the others have 0 to 11.
      std::size_t size = below(8) == 0 ? 60 + below(140) : below(12);
      std::string field;
      for (std::size_t i = 0; i < size; ++i)
        field += alphabet[below(static_cast<unsigned>(alphabet.size()))];
      // These characters would end the field or the record, or open quoting, if they were written
      // bare. Spaces and tabs may stay bare in a record of several fields.
      bool special = field.find_first_of(",\"\n\r") != std::string::npos;
      // A record of one blank field would be a blank line: quote it.
      bool blank = fields == 1 && field.find_first_not_of(" \t") == std::string::npos;
      // Some fields that need no quotes get them anyway, as quoting must not change what is read.
      if (special || blank || below(6) == 0) {
        std::string quoted = "\"";
        for (char c : field) {
          // A quote within a quoted field is written twice: a"b becomes "a""b".
          if (c == '"') quoted += '"';
          quoted += c;
        }
        data += quoted + "\"";
      } else {
        data += field;
      }
      if (f + 1 < fields) data += ',';
      // The field is kept as generated, before quoting, since that is what the scanner must give
      // back.
      rec.fields.push_back(field);
    }
    data += line_ends[below(3)];
    ++line;
    expected.push_back(rec);
  }
  std::vector<record> got = scan(data);
  // Must come before the loop, which indexes expected by got's size.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Ends at the first difference, as one wrong split tends to shift the records after it.
    ASSERT_EQ(got[i], expected[i]) << "record " << i;
  }
}

// opened_on uses the scanner's line count, which can be lower than the count of line breaks before
// the quote.
struct unclosed_case {
  const char* name;
  std::string data;
  std::size_t opened_on;
};

TEST(Scanner, UnclosedQuoteNamesTheLineItOpenedOn) {
  const unclosed_case cases[] = {
      {"in the header", "\"abc,d\n1,2\n", 1},
      {"after blank lines", "a,b\n1,2\n\n3,\"x\n4,5\n", 4},
      {"after a closed multi-line field", "a\n\"x\ny\"\n\"open\n", 3},
      {"a doubled quote does not close", "a\n\"x\"\"\n", 2},
      {"quote as the last byte", "a\n\"", 2},
  };
  for (const unclosed_case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner s(c.data, "run.csv");
    try {
      // Records before the open quote are read normally; the error has to come from a call to
      // next(), so the loop needs no body.
      while (s.next()) {
      }
      ADD_FAILURE() << "no failure";
    } catch (const error& e) {
      EXPECT_EQ(e.path(), "run.csv");
      EXPECT_NE(e.detail().find("line " + std::to_string(c.opened_on) + " "), std::string::npos)
          << e.what();
      EXPECT_NE(e.detail().find("never closed"), std::string::npos) << e.what();
    }
  }
}

// invalid_at is the offset of the first byte of the first bad sequence, or npos when the data is
// valid.
struct utf8_case {
  const char* name;
  std::string data;
  std::size_t invalid_at;
};

TEST(FindInvalidUtf8, FindsTheFirstBadByte) {
  constexpr std::size_t none = std::string_view::npos;
  // A truncated sequence is reported at its lead byte, not where the next byte is missing:
  // ab\xE2\x82 gives 2. A stray continuation is reported at itself. The long cases put the bad
  // byte on either side of 8-byte and 32-byte steps; in one, \xC3 is at 31 and \xA9 at 32, and 36
  // more characters put \xC0 at 69. Some literals are split so that a hex escape does not take in
  // the digit or letter after it.
  const utf8_case cases[] = {
      {"empty", "", none},
      {"ASCII", "plain ASCII, longer than a word", none},
      {"two bytes", "caf\xC3\xA9", none},
      {"three bytes", "\xE2\x82\xAC 5", none},
      {"four bytes", "\xF0\x9D\x84\x9E", none},
      {"last before surrogates", "\xED\x9F\xBF", none},
      {"first after surrogates", "\xEE\x80\x80", none},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", none},
      {"smallest of each length", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", none},
      {"overlong two bytes", "\xC0\x80", 0},
      {"overlong two bytes C1", "ab\xC1\xBF", 2},
      {"overlong three bytes", "\xE0\x80\x80", 0},
      {"overlong three bytes, largest", "\xE0\x9F\xBF", 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
      {"surrogate, low end", "\xED\xA0\x80", 0},
      {"surrogate, high end", "x\xED\xBF\xBF", 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 0},
      {"FF", "a\xFF", 1},
      {"lone continuation", "\x80", 0},
      {"continuation after a complete sequence", "\xC3\xA9\xA9", 2},
      {"truncated at the end", "ab\xE2\x82", 2},
      {"truncated four bytes at the end", "\xF0\x9D\x84", 0},
      {"truncated by ASCII",
       "\xE2\x82"
       "A",
       0},
      {"truncated by a new lead", "\xC3\xC3\xA9", 0},
      {"after valid multibyte", "\xC3\xA9\xFF", 2},
      {"after eight ASCII bytes", "01234567\x80", 8},
      {"deep in ASCII", "0123456789abcdefghij\xFF", 20},
      {"last of 32 ASCII bytes", "0123456789abcdefghijklmnopqrstu\xFF", 31},
      {"first after 32 ASCII bytes", "0123456789abcdefghijklmnopqrstuv\xFF", 32},
      {"in the second block of 32",
       "0123456789abcdefghijklmnopqrstuv"
       "0123456789abcdefghijklmn\x80",
       56},
      {"multibyte across a block of 32",
       "0123456789abcdefghijklmnopqrstu\xC3\xA9"
       "0123456789abcdefghijklmnopqrstuvwxyz\xC0",
       69},
      {"multibyte across a word boundary",
       "0123456\xE2\x82\xAC"
       "89abcdef\xC0",
       18},
  };
  for (const utf8_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_invalid_utf8(c.data), c.invalid_at);
  }
}

// offset is the byte asked about, from 0, and line is the answer, from 1.
struct offset_case {
  const char* name;
  std::string data;
  std::size_t offset;
  std::size_t line;
};

TEST(LineOfOffset, CountsLinesAsTheScannerDoes) {
  const offset_case cases[] = {
      {"first byte", "a,b\n1,2\n", 0, 1},
      {"line end of the header", "a,b\n1,2\n", 3, 1},
      {"second line", "a,b\n1,2\n", 4, 2},
      {"after blank lines", "a\n\n \nb\xFF", 5, 4},
      {"CR LF", "a\r\n\r\nb", 5, 3},
      {"lone CR", "a\rb\rc", 4, 3},
      {"last line without line end", "a\nbc", 3, 2},
      // Line breaks inside a quoted field are not counted.
      {"inside a multi-line quoted field", "h\n\"x\ny\xFF\"\nz", 6, 2},
      {"after a multi-line quoted field", "h\n\"x\ny\"\nz", 8, 3},
      {"inside a quoted field never closed", "h\n\"x\n\xFF", 5, 2},
  };
  for (const offset_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_of_offset(c.data, c.offset), c.line);
  }
}

}  // namespace
}  // namespace quenlay
