// What the tests of read_input share: texts that a lossy path would damage,
// reading a path to its bytes or its diagnostic, and the packing tools.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "table/byte_buffer.h"
#include "table/input.h"

namespace quenlay::test {

// Run-file-like text with what a lossy path would damage: CR LF, non-ASCII,
// a NUL byte and no final line feed.
inline const char small_chars[] =
    "ID,Z Scalar,Extra\r\n0,0.3,caf\xC3\xA9\n1,-2,\"a,b\"\n2,,x\0y\n3,1e5,end";
inline const std::string small_text(small_chars, sizeof small_chars - 1);

// Varied lines well past any single read or decompressor chunk.
inline std::string large_text(std::size_t bytes) {
  std::string s = "ID,Z Scalar,Extra\n";
  for (std::size_t i = 0; s.size() < bytes; ++i)
    s += std::to_string(i) + "," + std::to_string(i * 7919 % 10007) + ".25,row" +
         std::to_string(i * i) + "\n";
  return s;
}

// What read_input gives for `path`: its bytes, or the diagnostic.
struct result {
  std::optional<std::string> bytes;
  std::string why;
};

inline result read_result(const std::string& path) {
  byte_buffer buffer;
  try {
    read_input(path, buffer);
  } catch (const error& e) {
    return {std::nullopt, e.what()};
  }
  return {std::string(buffer.view()), ""};
}

inline std::string read_bytes(const std::string& path) {
  result r = read_result(path);
  EXPECT_TRUE(r.bytes.has_value()) << r.why;
  return r.bytes.value_or("<failed>");
}

inline void expect_read_failure(const std::string& path,
                                const std::vector<std::string>& fragments) {
  result r = read_result(path);
  ASSERT_FALSE(r.bytes.has_value()) << path << " was read, giving " << r.bytes->size() << " bytes";
  for (const std::string& f : fragments)
    EXPECT_NE(r.why.find(f), std::string::npos) << "no \"" << f << "\" in: " << r.why;
}

// How the command-line tools pack IN into OUT.
struct packer {
  const char* ending;
  const char* command;
};

inline const packer packers[] = {
    {".gz", "gzip -n -c IN > OUT"},
    {".bz2", "bzip2 -c IN > OUT"},
    {".xz", "xz -c IN > OUT"},
    {".zip", "zip -q -X OUT IN"},
    // Written to a pipe, zip cannot seek back and puts the sizes after the data.
    {".zip", "zip -q -X - IN > OUT"},
    {".zip", "zip -q -X -0 - IN > OUT"},
    {".GZ", "gzip -n -c IN > OUT"},
    {".Bz2", "bzip2 -c IN > OUT"},
    {".XZ", "xz -c IN > OUT"},
    {".ZIP", "zip -q -X OUT IN"},
    {".zst", "zstd -q -c IN > OUT"},
    {".ZST", "zstd -q -c IN > OUT"},
};

}  // namespace quenlay::test
