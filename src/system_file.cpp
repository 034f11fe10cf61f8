/*
 * Splits a small file into words with bare system calls and parses decimal words strictly; a file
 * that cannot be opened or a bad word gives an empty result.
 */
#include "system_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace quenlay {

std::vector<std::string> words_of_system_file(const char* path) {
  std::vector<std::string> words;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return words;
  // Such files are a few lines long; more than this is not looked at.
  char text[1 << 14];
  std::size_t size = 0;
  while (size < sizeof text) {
    ssize_t n = ::read(fd, text + size, sizeof text - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string word;
  // One step past the end reads as a blank, so that a last word without a line end is stored too.
  for (std::size_t i = 0; i <= size; ++i) {
    char c = i < size ? text[i] : ' ';
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

std::optional<std::uint64_t> whole_number(std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which would wrap: after 1844674407370955161, a digit 5 still fits
    // and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quenlay
