// The master's text that the end-to-end tests of small runs expect: its
// header, its lines, and runs whose statistics are all 1.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"

namespace quenlay::test {

using files = std::vector<std::pair<std::string, std::string>>;

inline std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i)
    s += (i ? sep : "") + parts[i];
  return s;
}

// The master's header line for `args`, whose first run's columns other than
// "ID" are `tail`. Names here need no quoting.
inline std::string master_header(const std::vector<std::string>& args, const std::string& tail) {
  auto block = [&](const std::string& stat) {
    std::vector<std::string> names;
    for (const std::string& a : args)
      names.push_back(stat + " - " + a);
    return join(names, ",");
  };
  return "ID,No Sig Betas,No Sig Nodes,    ," + block("Mean (Beta * BL) NZ") + ",   ," +
         block("Mean Non 1 Scalar") + ",  ," + block("Z (Beta * BL)") + ", ," + block("Z Scalar") +
         ",," + tail + "\n";
}

// One master line: the key, the two counts ("betas,nodes"), the four blocks in
// written order (Mean NZ, Mean Non 1, Z Beta, Z Scalar; one field per run,
// comma-joined), each closed by its empty separator, then the first run's own
// columns.
inline std::string line(const std::string& key, const std::string& counts,
                        const std::array<std::string, 4>& blocks, const std::string& tail) {
  return key + "," + counts + ",," + blocks[0] + ",," + blocks[1] + ",," + blocks[2] + ",," +
         blocks[3] + ",," + tail + "\n";
}

// A lone run "r.csv" whose statistics are all 1 and that has one more column
// after them: its input row and the matching master line.
inline std::string ones_in(const std::string& key, const std::string& rest) {
  return key + ",1,1,1,1,1,1," + rest;
}
inline std::string ones_out(const std::string& key, const std::string& rest) {
  return line(key, "1,1", {"1", "1", "1", "1"}, "1,1,1,1,1,1," + rest);
}

inline void write_all(const workdir& dir, const files& fs) {
  for (const auto& [name, content] : fs)
    dir.write(name, content);
}

inline const std::string ok_row = "\n0,1,1,1,1,1,1\n";

}  // namespace quenlay::test
