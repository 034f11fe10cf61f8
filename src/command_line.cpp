/*
 * Turns the argument list into a command_line, and the text of a run list into run names.
 * parse_command_line walks the arguments with one index that value_option advances when a value
 * stands apart, and stops at the first argument that is a run. The compression and its level
 * depend on several options at once, so they are settled only after that walk. Wrong use leaves by
 * a thrown error, so a caller never receives a half-filled command_line.
 */
#include "command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "error.h"
#include "table/utf8.h"

namespace quenlay {

namespace {

// Never returns, and value_option relies on that: it reads the next argument right after this
// check.
[[noreturn]] void needs_value(const std::string& option) {
  throw error::usage("option '" + option + "' needs a value (see 'Quenlay --help')");
}

// An option that takes a value, as typed, and its value.
struct option_with_value {
  // The bare option even when the value was attached: "-j8" gives "-j" and "8", so messages name
  // the option alone.
  std::string option;
  std::string value;
};

// The value of `args[i]` if it is the option `short_form` (none if empty) or
// `long_form`: from "-oFILE", "--output=FILE" or the next argument, which
// is then taken too; an empty value is no value.
std::optional<option_with_value> value_option(const std::vector<std::string>& args, std::size_t& i,
                                              std::string_view short_form,
                                              std::string_view long_form) {
  std::string_view a = args[i];
  // Without this guard an empty short form would be a prefix of any argument and match them all.
  bool has_short = !short_form.empty();
  if (a == long_form || (has_short && a == short_form)) {
    if (i + 1 >= args.size() || args[i + 1].empty()) needs_value(args[i]);
    // Braces evaluate left to right, so the option is copied before `i` moves on to its value.
    return option_with_value{args[i], args[++i]};
  }
  if (has_short && a.size() > short_form.size() && a.starts_with(short_form)) {
    return option_with_value{std::string(short_form), std::string(a.substr(short_form.size()))};
  }
  // The '=' must follow at once, so "--outputs=x" is not taken for "--output".
  if (a.starts_with(long_form) && a.substr(long_form.size()).starts_with('=')) {
    std::string value(a.substr(long_form.size() + 1));
    if (value.empty()) needs_value(std::string(long_form));
    return option_with_value{std::string(long_form), std::move(value)};
  }
  return std::nullopt;
}

// A thread count: a decimal number from 1 to most_threads.
std::size_t thread_count(const std::string& option, const std::string& value) {
  std::size_t count = 0;
  bool good = !value.empty();
  for (char c : value) {
    // A bad character only clears the flag; the count computed from it no longer matters.
    if (c < '0' || c > '9') good = false;
    // Past the most, the count stays past it, however many digits follow.
    count = std::min(count * 10 + static_cast<std::size_t>(c - '0'), most_threads + 1);
  }
  // "0" and "000" fail here as less than 1. "1024" builds up as 1, 10, 102, 1024 and passes, while
  // "1025" or anything longer rests at 1025 and fails.
  if (!good || count < 1 || count > most_threads) {
    throw error::usage("option '" + option + "' needs a number of threads from 1 to " +
                       std::to_string(most_threads) + ", not '" + value +
                       "' (see 'Quenlay --help')");
  }
  return count;
}

// --compress's format, as typed.
compression compression_named(const std::string& option, const std::string& value) {
  if (value == "gzip") return compression::gzip;
  if (value == "zstd") return compression::zstd;
  throw error::usage("option '" + option + "' needs gzip or zstd, not '" + value +
                     "' (see 'Quenlay --help')");
}

// The output's compression and level, checked once every option is known.
void settle_compression(command_line& line, std::optional<compression> asked,
                        const std::optional<option_with_value>& level) {
  compression by_name = line.output == "-" ? compression::none : compression_of(line.output);
  // Only a name that itself implies a compression can disagree: "x.gz" with zstd fails, but
  // standard output takes either format.
  if (asked && by_name != compression::none && *asked != by_name) {
    throw error::usage("option '--compress " + std::string(name_of(*asked)) +
                       "' disagrees with the output's name '" + line.output +
                       "' (see 'Quenlay --help')");
  }
  line.compress = asked.value_or(by_name);
  // The level stays unset, which keeps "not given" distinct from a given level of 0.
  if (!level) return;
  if (line.compress == compression::none) {
    throw error::usage("option '" + level->option +
                       "' needs a compressed output: a FILE ending in .gz or .zst, or "
                       "--compress (see 'Quenlay --help')");
  }
  level_range range = levels_of(line.compress);
  const std::string& v = level->value;
  std::size_t digits_from = v.starts_with('-') ? 1 : 0;
  // A lone "-" has no digits and fails, as does "+5". At most nine digits are let through, so the
  // number fits a 32-bit int and stoi cannot throw.
  bool good = v.size() > digits_from && v.size() - digits_from <= 9 &&
              std::all_of(v.begin() + static_cast<std::ptrdiff_t>(digits_from), v.end(),
                          [](char c) { return c >= '0' && c <= '9'; });
  int n = good ? std::stoi(v) : 0;
  // `good` must be tested too, since the 0 that stands in for a malformed value can be a valid
  // level.
  if (!good || n < range.least || n > range.most) {
    throw error::usage("option '" + level->option + "' needs a " + name_of(line.compress) +
                       " level from " + std::to_string(range.least) + " to " +
                       std::to_string(range.most) + ", not '" + v + "' (see 'Quenlay --help')");
  }
  line.level = n;
}

}  // namespace

bool names_existing_file(const std::string& name) {
  struct stat st;
  // errno is read only when stat() has failed. Other failures, such as a directory that may not be
  // searched, count as a possible file.
  return ::stat(name.c_str(), &st) == 0 || errno != ENOENT;
}

command_line parse_command_line(const std::vector<std::string>& args,
                                bool (*exists)(const std::string&)) {
  command_line line;
  std::optional<compression> asked;
  std::optional<option_with_value> level;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    // This still refers to the option after value_option has moved `i` to its value; the loop's
    // own step then passes the value.
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // Returns at once: later arguments go unchecked, though a wrong one before this has already
    // thrown.
    if (a == "-h" || a == "--help") {
      line.what = command_line::action::help;
      return line;
    }
    if (a == "-V" || a == "--version") {
      line.what = command_line::action::version;
      return line;
    }
    if (auto output = value_option(args, i, "-o", "--output")) {
      // A repeated option replaces the earlier value, whereas --files-from adds to its list.
      line.output = std::move(output->value);
      line.output_given = true;
    } else if (auto threads = value_option(args, i, "-j", "--threads")) {
      line.threads = thread_count(threads->option, threads->value);
    } else if (auto list = value_option(args, i, {}, "--files-from")) {
      line.lists.push_back(std::move(list->value));
    } else if (auto format = value_option(args, i, {}, "--compress")) {
      asked = compression_named(format->option, format->value);
    } else if (auto given = value_option(args, i, {}, "--level")) {
      // Kept as typed, because the valid range depends on a compression that a later option may
      // still set.
      level = std::move(given);
    } else if (a == "--strict") {
      line.strict = true;
    } else if (a == "--check") {
      line.check = true;
    } else if (a == "--long") {
      line.long_table = true;
    } else {
      // "--dry-run" is a mistyped option, unless a file has that name.
      if (a.starts_with('-') && a != "-" && !exists(a)) {
        throw error::usage("unknown option '" + a + "' (see 'Quenlay --help')");
      }
      break;  // the first run file: every argument from here on is one
    }
  }
  // Done after the loop, so --long and -o work in either order, and before the compression is
  // derived from the name.
  if (line.long_table && !line.output_given) line.output = "master_long.csv";
  settle_compression(line, asked, level);
  line.runs.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // For "-j 4 a.csv b.csv" this is 2. With no runs it equals the number of arguments.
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
    // A final newline leaves nothing to read, so "a\nb\n" is two names, not two and a blank line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Removed before the blank test, so a line holding only CR LF counts as blank.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) throw error(list, number, "blank line in the list of run files", true);
    if (line.find('\0') != std::string_view::npos) {
      throw error(list, number, "a run file's name cannot hold a NUL byte", true);
    }
    if (find_invalid_utf8(line) != std::string_view::npos) {
      throw error(list, number, "the run file's name is not valid UTF-8");
    }
    // Names are added as they are read, so those before a faulty line remain in `runs` when it
    // throws.
    runs.emplace_back(line);
  }
}

std::string help_text() {
  // The raw string is returned verbatim, line breaks included. Its defaults and level ranges are
  // plain text, to be kept in step with the code by hand.
  return R"(Usage: Quenlay [OPTION]... RUN_FILE...
Merges the per-node tables of many runs of an analysis into one master table.

  -o, --output FILE      write the master to FILE, not ./master.csv; the file
                         is replaced whole or not at all; FILE '-' is standard
                         output, where a failure can leave part of a master;
                         a FILE ending in .gz or .zst is written compressed
      --compress FORMAT  compress the output as gzip or zstd, whatever its
                         name (for standard output)
      --level N          the compression level: gzip 0 to 12 (default 6),
                         zstd -131072 to 22 (default 3)
      --files-from FILE  read more run files from FILE, one a line, after
                         those given here; FILE '-' is standard input
  -j, --threads N        use N threads (default: one per processor that
                         Quenlay may run on); the master is the same
      --strict           fail on any warning, writing nothing
      --check            read and check the runs as a merge would, warnings
                         and all, but write nothing; print the master's size
      --long             write, instead of the master, its long table to
                         ./master_long.csv (or -o FILE): a row per master row
                         and run, with columns ID, Run and the six statistics
  -h, --help             show this help and exit
  -V, --version          show the version and exit

Options go before the first RUN_FILE, and '--' ends them; a value may be
attached, as in -oFILE, -jN, --output=FILE and --threads=N. A RUN_FILE of
'-' is standard input; runs may be compressed (.gz, .bz2, .xz, .zip, .zst).

The master has a row for each row of the first run, keyed by its ID column:
  ID | No Sig Betas, No Sig Nodes (the runs' Sig columns summed) | blank |
  one column per run for each of Mean (Beta * BL) NZ, Mean Non 1 Scalar,
  Z (Beta * BL) and Z Scalar, each block then a blank | the first run's own

See 'man Quenlay' for the run files' format, the output and every diagnostic.
)";
}

}  // namespace quenlay
