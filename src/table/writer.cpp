#include "table/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "table/error.h"

namespace quenlay {

char* format_real(char* out, double value) {
  if (std::isnan(value)) return out;
  if (std::isinf(value)) {
    const char* word = value < 0 ? "-inf" : "inf";
    std::size_t n = std::strlen(word);
    std::memcpy(out, word, n);
    return out + n;
  }
  if (value == 0) {
    const char* word = std::signbit(value) ? "-0.0" : "0.0";
    std::size_t n = std::strlen(word);
    std::memcpy(out, word, n);
    return out + n;
  }
  // The shortest round-trip digits, as d.ddde±XX; laid out again below.
  char sci[max_real_chars];
  char* sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e =
      static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(sci_end - sci)));
  int exponent = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, sci_end, exponent);
  if (exponent < -4 || exponent >= 16) {
    std::memcpy(out, sci, static_cast<std::size_t>(sci_end - sci));
    return out + (sci_end - sci);
  }
  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  char digits[20];
  int count = 0;
  for (; p < e; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > exponent; --i)
      *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
  }
  int whole = exponent + 1;
  for (int i = 0; i < whole; ++i)
    *out++ = i < count ? digits[i] : '0';
  *out++ = '.';
  if (count > whole) {
    std::memcpy(out, digits + whole, static_cast<std::size_t>(count - whole));
    return out + (count - whole);
  }
  *out++ = '0';
  return out;
}

namespace {

bool needs_quotes(std::string_view text) {
  for (char c : text) {
    if (c == ',' || c == '"' || c == '\n') return true;
  }
  return false;
}

}  // namespace

void append_field(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out.append(text);
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

namespace {

// Appends the written form of one cell of `c`.
void append_cell(std::string& out, const column& c, std::size_t row) {
  switch (c.type) {
    case kind::integer: {
      char buf[24];
      char* end = std::to_chars(buf, buf + sizeof buf, c.integers[row]).ptr;
      out.append(buf, end);
      return;
    }
    case kind::real: {
      char buf[max_real_chars];
      out.append(buf, format_real(buf, c.reals[row]));
      return;
    }
    case kind::boolean:
    case kind::boolean_or_missing: {
      std::uint8_t b = c.booleans[row];
      if (b != missing_boolean) out.append(b != 0 ? "True" : "False");
      return;
    }
    case kind::text:
      if (!c.texts.missing(row)) append_field(out, c.texts.at(row));
      return;
  }
}

// Appends header and rows from `first_row` on to `out`, calling `flush`
// whenever the buffer has grown past `block` bytes.
template <typename Flush>
void format_into(const table& t, std::string& out, std::size_t block, Flush flush) {
  const column& key = *t.key();
  append_field(out, key.name);
  for (const column& c : t.columns()) {
    out += ',';
    append_field(out, c.name);
  }
  out += '\n';
  for (std::size_t row = 0; row < t.rows(); ++row) {
    append_cell(out, key, row);
    for (const column& c : t.columns()) {
      out += ',';
      append_cell(out, c, row);
    }
    out += '\n';
    if (out.size() >= block) flush(out);
  }
}

class output_file {
 public:
  // Creates a new file next to `path`, never reusing an existing name.
  explicit output_file(const std::string& path) : target_(path) {
    std::string dir;
    if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
      dir = path.substr(0, slash + 1);
    }
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp_ = dir + "." + path.substr(dir.size()) + "." + std::to_string(::getpid()) + "." +
              std::to_string(random() % 1000000000) + ".tmp";
      // O_EXCL: a name that exists, a symbolic link included, is never opened.
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) throw error::system("cannot create", path, errno);
  }
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file() {
    // Reached without commit() only on failure: leave nothing behind.
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }

  void write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw error::system("cannot write", target_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void commit() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw error::system("cannot write", target_, errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      throw error::system("cannot write", target_, errno);
    }
    committed_ = true;
  }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

std::string format_table(const table& t) {
  std::string out;
  format_into(t, out, std::string::npos, [](std::string&) {});
  return out;
}

void write_table(const table& t, const std::string& path) {
  output_file file(path);
  constexpr std::size_t block = std::size_t{1} << 20;
  std::string out;
  out.reserve(block + (block >> 2));
  format_into(t, out, block, [&](std::string& buffer) {
    file.write(buffer);
    buffer.clear();
  });
  file.write(out);
  file.commit();
}

}  // namespace quenlay
