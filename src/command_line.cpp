#include "command_line.h"

#include <algorithm>

#include <string_view>

#include "error.h"
#include "table/utf8.h"

namespace quenlay {

namespace {

[[noreturn]] void needs_value(const std::string& option) {
  throw error::usage("option '" + option + "' needs a value (see 'Quenlay --help')");
}

// The value of an option that takes one, from "--output=FILE" or from the
// next argument; an empty value is no value.
std::string value_of(const std::vector<std::string>& args, std::size_t& i,
                     const std::string& option, std::string_view inline_value, bool has_inline) {
  if (has_inline) {
    if (inline_value.empty()) needs_value(option);
    return std::string(inline_value);
  }
  if (i + 1 >= args.size() || args[i + 1].empty()) needs_value(option);
  return args[++i];
}

// A thread count: a decimal number from 1 to most_threads.
std::size_t thread_count(const std::string& option, const std::string& value) {
  std::size_t count = 0;
  bool good = !value.empty();
  for (char c : value) {
    if (c < '0' || c > '9') good = false;
    // Past the most, the count stays past it, however many digits follow.
    count = std::min(count * 10 + static_cast<std::size_t>(c - '0'), most_threads + 1);
  }
  if (!good || count < 1 || count > most_threads) {
    throw error::usage("option '" + option + "' needs a number of threads from 1 to " +
                       std::to_string(most_threads) + ", not '" + value +
                       "' (see 'Quenlay --help')");
  }
  return count;
}

}  // namespace

command_line parse_command_line(const std::vector<std::string>& args) {
  command_line line;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      line.what = command_line::action::help;
      return line;
    }
    if (a == "-V" || a == "--version") {
      line.what = command_line::action::version;
      return line;
    }
    constexpr std::string_view output_equals = "--output=";
    constexpr std::string_view threads_equals = "--threads=";
    if (a == "-o" || a == "--output") {
      line.output = value_of(args, i, a, {}, false);
    } else if (a.starts_with(output_equals)) {
      line.output =
          value_of(args, i, "--output", std::string_view(a).substr(output_equals.size()), true);
    } else if (a == "-j" || a == "--threads") {
      line.threads = thread_count(a, value_of(args, i, a, {}, false));
    } else if (a.starts_with(threads_equals)) {
      line.threads = thread_count(
          "--threads",
          value_of(args, i, "--threads", std::string_view(a).substr(threads_equals.size()), true));
    } else if (a == "--strict") {
      line.strict = true;
    } else if (a == "--check") {
      line.check = true;
    } else if (a == "--files-from") {
      line.lists.push_back(value_of(args, i, a, {}, false));
    } else {
      break;  // the first run file: every argument from here on is one
    }
  }
  line.runs.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  line.runs_from = i;
  return line;
}

void append_listed_runs(std::string_view text, const std::string& list,
                        std::vector<std::string>& runs) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) throw error(list, number, "blank line in the list of run files", true);
    if (line.find('\0') != std::string_view::npos) {
      throw error(list, number, "a run file's name cannot hold a NUL byte", true);
    }
    if (find_invalid_utf8(line) != std::string_view::npos) {
      throw error(list, number, "the run file's name is not valid UTF-8");
    }
    runs.emplace_back(line);
  }
}

std::string help_text() {
  return R"(Usage: Quenlay [OPTION]... RUN_FILE...
Merges the per-node tables of many runs of an analysis into one master table.

  -o, --output FILE      write the master to FILE, not ./master.csv; the file
                         is replaced whole or not at all; FILE '-' is standard
                         output, where a failure can leave part of a master
      --files-from FILE  read more run files from FILE, one a line, after
                         those given here; FILE '-' is standard input
  -j, --threads N        use N threads (default: one per processor that
                         Quenlay may run on); the master is the same
      --strict           fail on any warning, writing nothing
      --check            read and check the runs as a merge would, warnings
                         and all, but write nothing; print the master's size
  -h, --help             show this help and exit
  -V, --version          show the version and exit

Options go before the first RUN_FILE, and '--' ends them. A RUN_FILE of '-' is
standard input; runs may be compressed (.gz, .bz2, .xz, .zip).

The master has a row for each row of the first run, keyed by its ID column:
  ID | No Sig Betas, No Sig Nodes (the runs' Sig columns summed) | blank |
  one column per run for each of Mean (Beta * BL) NZ, Mean Non 1 Scalar,
  Z (Beta * BL) and Z Scalar, each block then a blank | the first run's own

See 'man Quenlay' for the run files' format, the output and every diagnostic.
)";
}

}  // namespace quenlay
