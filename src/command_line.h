// The command line: options before the first run file, then the run files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quenlay {

struct command_line {
  enum class action { merge, help, version };
  action what = action::merge;
  std::vector<std::string> runs;      // as typed, in order; "-" is standard input
  std::size_t runs_from = 0;          // the first run's position among the arguments
  std::string output = "master.csv";  // "-" is standard output
  std::vector<std::string> lists;     // --files-from files, in order; "-" is standard input
  std::size_t threads = 0;            // from -j; 0: as many as there are processors
  bool strict = false;                // --strict: every warning fails the merge
  bool check = false;                 // --check: the runs checked, nothing written
};

// Options are recognised only before the first run file and only in their
// exact forms, so that any other argument, even one that begins with "-",
// stays a run file; "--" ends them. A wrong use is a usage error.
command_line parse_command_line(const std::vector<std::string>& args);

// Appends the run arguments listed in `text`, one a line (LF or CR LF),
// each kept verbatim; a blank line is a usage error naming `list` and the line.
void append_listed_runs(std::string_view text, const std::string& list,
                        std::vector<std::string>& runs);

// The most threads that -j takes: more would only cost memory.
inline constexpr std::size_t most_threads = 1024;

// The usage text that --help prints.
std::string help_text();

}  // namespace quenlay
