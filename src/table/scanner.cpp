#include "table/scanner.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "error.h"
#include "table/utf8.h"

namespace quenlay {

namespace {

constexpr std::array<bool, 256> make_delimiters() {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>(',')] = true;
  t[static_cast<unsigned char>('\n')] = true;
  t[static_cast<unsigned char>('\r')] = true;
  return t;
}
constexpr std::array<bool, 256> is_delimiter = make_delimiters();

// Bit i set where p[i] is a comma, LF or CR, for 64 bytes from p; `ascii`
// tells whether all 64 bytes are ASCII (no top bit set).
std::uint64_t delimiter_mask(const char* p, bool& ascii) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  std::uint64_t mask = 0;
  __m128i all = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    all = _mm_or_si128(all, v);
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, lf)),
                                _mm_cmpeq_epi8(v, cr));
    mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hits)))
            << (16 * i);
  }
  ascii = _mm_movemask_epi8(all) == 0;
  return mask;
}

// The next double quote at or after p, or null.
const char* find_quote_char(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)); mask != 0) {
      return p + __builtin_ctz(mask);
    }
    p += 16;
  }
  while (p < end && *p != '"')
    ++p;
  return p < end ? p : nullptr;
}

}  // namespace

error invalid_utf8_error(const std::string& path, std::string_view data, std::size_t offset) {
  return error::in_file(path, "not valid UTF-8 at byte " + std::to_string(offset + 1) + " (line " +
                                  std::to_string(line_of_offset(data, offset)) + ")");
}

scanner::scanner(std::string_view data, std::string path, bool check_utf8)
    : begin_(data.data()),
      pos_(data.data()),
      end_(data.data() + data.size()),
      path_(std::move(path)),
      check_utf8_(check_utf8),
      checked_(begin_) {
  if (data.starts_with("\xEF\xBB\xBF")) pos_ += 3;
  mask_base_ = pos_;
  mask_ = mask_at(pos_);
}

scanner::scanner(std::string_view data, std::string path, bool check_utf8, std::size_t start)
    : begin_(data.data()),
      pos_(data.data() + start),
      end_(data.data() + data.size()),
      path_(std::move(path)),
      check_utf8_(check_utf8),
      checked_(pos_) {
  mask_base_ = pos_;
  mask_ = mask_at(pos_);
}

void scanner::check_utf8_to(const char* limit) {
  if (checked_ >= limit) return;
  bool bad;
  std::size_t valid =
      valid_utf8_prefix(reinterpret_cast<const unsigned char*>(checked_),
                        static_cast<std::size_t>(limit - checked_), limit == end_, bad);
  if (bad) {
    throw invalid_utf8_error(path_, {begin_, static_cast<std::size_t>(end_ - begin_)},
                             static_cast<std::size_t>(checked_ - begin_) + valid);
  }
  checked_ += valid;
}

// The bytes are checked as their delimiter masks are loaded, in order: 64
// bytes of plain ASCII that follow checked bytes need nothing more.
inline void scanner::check_block(const char* base, bool ascii) {
  if (!check_utf8_) return;
  if (ascii && checked_ >= base) {
    checked_ = std::max(checked_, base + 64);
  } else {
    check_utf8_to(base + 64);
  }
}

const char* scanner::skip_line_end(const char* p) const {
  if (*p == '\r' && p + 1 < end_ && p[1] == '\n') return p + 2;
  return p + 1;
}

// The next comma, LF or CR at or after c.p, or end_. Delimiters are found
// 64 bytes at a time and kept as a bit mask, so most fields cost a shift and
// a bit scan, and a new block's bits are loaded inline too; the mask stays
// valid whatever the quoted path skips.
[[gnu::always_inline]] inline const char* scanner::next_delimiter(cursor& c) {
  std::size_t offset = static_cast<std::size_t>(c.p - c.mask_base);
  std::uint64_t ahead = offset < 64 ? c.mask >> offset : 0;
  if (ahead != 0) [[likely]]
    return c.p + __builtin_ctzll(ahead);
  // The next 64 bytes: those after this block, or from p once past it. No
  // delimiter lies between p and them.
  const char* next_base = offset < 64 ? c.mask_base + 64 : c.p;
  found f;
  if (end_ - next_base >= 64) {
    bool ascii;
    std::uint64_t mask = delimiter_mask(next_base, ascii);
    check_block(next_base, ascii);
    if (mask != 0) [[likely]] {
      c.mask_base = next_base;
      c.mask = mask;
      return next_base + __builtin_ctzll(mask);
    }
    // A loaded block without a delimiter is passed over whole.
    f = delimiter_after_mask(next_base + 64, next_base, mask);
  } else {
    f = delimiter_after_mask(c.p, c.mask_base, c.mask);
  }
  c.mask_base = f.mask_base;
  c.mask = f.mask;
  return f.stop;
}

// The rest of next_delimiter, kept out of line so that the common path
// stays small: past the mask, the bits of the next 64 bytes, until one holds
// a delimiter or the data ends.
scanner::found scanner::delimiter_after_mask(const char* p, const char* base, std::uint64_t mask) {
  for (;;) {
    std::size_t offset = static_cast<std::size_t>(p - base);
    if (offset < 64) {
      std::uint64_t ahead = mask >> offset;
      if (ahead != 0) return {p + __builtin_ctzll(ahead), base, mask};
      p = base + 64;
    }
    if (p >= end_) return {end_, base, mask};
    base = p;
    mask = mask_at(p);
  }
}

// The delimiter bits of the 64 bytes at p, whose UTF-8 is checked; for the
// last bytes, the end of the data stops a field as a delimiter does.
std::uint64_t scanner::mask_at(const char* p) {
  if (end_ - p >= 64) {
    bool ascii;
    std::uint64_t mask = delimiter_mask(p, ascii);
    check_block(p, ascii);
    return mask;
  }
  if (check_utf8_) check_utf8_to(end_);
  std::size_t n = static_cast<std::size_t>(end_ - p);
  std::uint64_t mask = std::uint64_t{1} << n;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_delimiter[static_cast<unsigned char>(p[i])]) mask |= std::uint64_t{1} << i;
  }
  return mask;
}

void scanner::grow_fields() {
  fields_.resize(std::max<std::size_t>(16, 2 * fields_.size()));
}

bool scanner::next() {
  for (;;) {
    const char* p = pos_;
    while (p < end_ && (*p == ' ' || *p == '\t'))
      ++p;
    if (p == end_) {
      pos_ = end_;
      if (check_utf8_) check_utf8_to(end_);
      return false;
    }
    if (*p != '\n' && *p != '\r') break;
    pos_ = skip_line_end(p);
    ++line_;
  }
  record_line_ = line_;
  unquoted_.clear();
  scratch_.clear();
  cursor c{pos_, mask_base_, mask_, 0};
  // The field vector's storage, kept here too: reloading it from the
  // member after every field stored would cost as much as the field.
  std::string_view* fields = fields_.data();
  std::size_t room = fields_.size();
  for (;;) {
    if (c.p < end_ && *c.p == '"') [[unlikely]] {
      cursor quoted = c;
      read_quoted(quoted);
      c = quoted;
      fields = fields_.data();
      room = fields_.size();
    } else {
      const char* stop = next_delimiter(c);
      if (c.count == room) [[unlikely]] {
        grow_fields();
        fields = fields_.data();
        room = fields_.size();
      }
      fields[c.count++] = {c.p, static_cast<std::size_t>(stop - c.p)};
      c.p = stop;
    }
    if (c.p < end_ && *c.p == ',') {
      ++c.p;
      continue;
    }
    if (c.p < end_) c.p = skip_line_end(c.p);
    ++line_;
    break;
  }
  pos_ = c.p;
  field_count_ = c.count;
  mask_base_ = c.mask_base;
  mask_ = c.mask;
  for (const unquoted& u : unquoted_) {
    fields_[u.field] = std::string_view(scratch_).substr(u.offset, u.size);
  }
  return true;
}

// Reads a field that opens with a quote at c.p, leaving c at the byte that
// ends it.
void scanner::read_quoted(cursor& c) {
  const char* text = c.p + 1;
  auto find_quote = [&](const char* from) {
    const char* q = find_quote_char(from, end_);
    if (q == nullptr) {
      throw error::in_file(path_, "quoted field opened on line " + std::to_string(record_line_) +
                                      " is never closed");
    }
    return q;
  };
  const char* quote = find_quote(text);
  const char* after = quote + 1;
  bool doubled = after < end_ && *after == '"';
  if (!doubled && (after == end_ || is_delimiter[static_cast<unsigned char>(*after)])) {
    // The common case: the field's text is one stretch of the input.
    add_field(c, {text, static_cast<std::size_t>(quote - text)});
    c.p = after;
    return;
  }
  std::size_t offset = scratch_.size();
  scratch_.append(text, quote);
  while (doubled) {
    scratch_ += '"';
    const char* rest = after + 1;
    quote = find_quote(rest);
    scratch_.append(rest, quote);
    after = quote + 1;
    doubled = after < end_ && *after == '"';
  }
  // Text after the closing quote joins the field as it stands.
  c.p = after;
  const char* stop = next_delimiter(c);
  scratch_.append(after, stop);
  unquoted_.push_back({c.count, offset, scratch_.size() - offset});
  add_field(c, {});
  c.p = stop;
}

std::size_t line_of_offset(std::string_view data, std::size_t offset) {
  scanner s(data, {});
  try {
    while (s.next()) {
      if (s.position() > offset) return s.line();
    }
  } catch (const error&) {
    // The offset lies in a quoted field that is never closed.
    return s.line();
  }
  return s.line();
}

}  // namespace quenlay
