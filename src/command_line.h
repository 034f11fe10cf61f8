// The command line: options before the first run file, then the run files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/compressed_output.h"

namespace quenlay {

struct command_line {
  enum class action { merge, help, version };
  action what = action::merge;
  std::vector<std::string> runs;      // as typed, in order; "-" is standard input
  std::size_t runs_from = 0;          // the first run's position among the arguments
  std::string output = "master.csv";  // "-" is standard output
  bool output_given = false;          // by -o or --output, rather than the default
  std::vector<std::string> lists;     // --files-from files, in order; "-" is standard input
  std::size_t threads = 0;            // from -j; 0: as many as there are processors
  bool strict = false;                // --strict: every warning fails the merge
  bool check = false;                 // --check: the runs checked, nothing written
  bool long_table = false;            // --long: a row per master row and run, not the master
  // The output's: by its name's ending, or --compress; never for "-" without it.
  compression compress = compression::none;
  std::optional<int> level;  // --level, within the compression's levels
};

// Whether `name` may name a file: false only where stat() finds none there.
bool names_existing_file(const std::string& name);

// Options are recognised only before the first run file, with their values
// apart or attached ("-jN", "-oFILE", "--threads=N"); "--" ends them. A
// wrong use is a usage error, and so is an argument in their place that
// begins with "-" and is no option, unless `exists` says a file has its name.
command_line parse_command_line(const std::vector<std::string>& args,
                                bool (*exists)(const std::string&) = names_existing_file);

// Appends the run arguments listed in `text`, one a line (LF or CR LF),
// each kept verbatim; a blank line is a usage error naming `list` and the line.
void append_listed_runs(std::string_view text, const std::string& list,
                        std::vector<std::string>& runs);

// The most threads that -j takes: more would only cost memory.
inline constexpr std::size_t most_threads = 1024;

// The usage text that --help prints.
std::string help_text();

}  // namespace quenlay
