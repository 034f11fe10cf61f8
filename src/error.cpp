/*
 * Builds the one-line message of a failure and does the escaping that keeps it on one line. The
 * constructor joins path, line and detail and passes the result through printable(), so what()
 * only hands back a string made beforehand. printable() and write_printable() share the loop in
 * escape() and differ in where it sends its pieces: one appends them to a string, the other writes
 * them to a descriptor.
 */
#include "error.h"

#include <unistd.h>

#include <cstring>

#include "table/utf8.h"

namespace quenlay {

namespace {

// Hands `text` to `out` piece by piece, escaped as printable() says; `out`
// takes a pointer and a length.
template <typename Out>
void escape(std::string_view text, Out out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t plain = 0;  // start of the bytes not yet handed out
  auto flush_to = [&](std::size_t i) {
    if (i > plain) out(text.data() + plain, i - plain);
  };
  for (std::size_t i = 0; i < n;) {
    unsigned char c = s[i];
    std::size_t length = 1;
    bool escaped = c < 0x20 || c == 0x7F;
    if (c >= 0x80) {
      utf8_sequence seq = decode_utf8(s + i, n - i);
      // C1 controls (U+0080 to U+009F) move a terminal as C0 ones do.
      escaped = seq.length == 0 || seq.code_point < 0xA0;
      // A C1 control is escaped byte by byte: for U+0085, bytes C2 85, C2 is escaped now and 85,
      // which starts no valid sequence, in the next round, giving \xC2\x85.
      length = escaped ? 1 : seq.length;
    }
    if (!escaped) {
      i += length;
      continue;
    }
    flush_to(i);
    char buf[4] = {'\\', 0, 0, 0};
    std::size_t size = 2;
    if (c == '\n') {
      buf[1] = 'n';
    } else if (c == '\r') {
      buf[1] = 'r';
    } else if (c == '\t') {
      buf[1] = 't';
    } else {
      const char* hex = "0123456789ABCDEF";
      buf[1] = 'x';
      buf[2] = hex[c >> 4];
      buf[3] = hex[c & 15];
      size = 4;
    }
    out(buf, size);
    i += 1;
    plain = i;
  }
  flush_to(n);
}

}  // namespace

error::error(std::string path, std::size_t line, std::string detail, bool usage)
    : path_(std::move(path)), line_(line), detail_(std::move(detail)), usage_(usage) {
  std::string raw;
  if (!path_.empty()) {
    raw.append(path_);
    if (line_ != 0) raw.append(":").append(std::to_string(line_));
    raw.append(": ");
  }
  raw += detail_;
  // Only the message is escaped; path() and detail() still return the raw text.
  message_ = printable(raw);
}

error error::system(std::string verb, const std::string& path, int errno_value) {
  return plain(std::move(verb) + " '" + path + "': " + std::strerror(errno_value));
}

std::string quoted_name(const std::string& name) {
  return "\"" + name + "\"";
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape(text, [&](const char* p, std::size_t n) { out.append(p, n); });
  return out;
}

void write_printable(int fd, const char* text) noexcept {
  escape(text, [fd](const char* p, std::size_t n) {
    while (n > 0) {
      // A write may take only part of the bytes, so the loop carries on from where it stopped.
      ssize_t written = ::write(fd, p, n);
      if (written <= 0) return;
      p += written;
      n -= static_cast<std::size_t>(written);
    }
  });
}

}  // namespace quenlay
