// Quenlay [OPTION]... RUN_FILE...: merges the runs' per-node tables into
// master.csv.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "error.h"
#include "keyed_merge.h"
#include "pipeline.h"
#include "plan.h"
#include "progress.h"
#include "run_bytes.h"
#include "run_ends.h"
#include "table/descriptor.h"
#include "table/input.h"
#include "table/long_text.h"
#include "table/output_file.h"
#include "table/utf8.h"
#include "table/writer.h"
#include "threads.h"

namespace quenlay {
namespace {

// The run arguments typed, then those listed in --files-from files. A name
// that is not UTF-8 cannot become part of a column name.
std::vector<std::string> run_files(const command_line& line) {
  std::vector<std::string> runs = line.runs;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (find_invalid_utf8(runs[i]) != std::string::npos) {
      throw error::plain("argument " + std::to_string(line.runs_from + i + 1) + " '" + runs[i] +
                         "' is not valid UTF-8");
    }
  }
  byte_buffer buffer;
  for (const std::string& list : line.lists) {
    read_input(list, buffer);
    append_listed_runs(buffer.view(), list, runs);
  }
  if (runs.empty()) throw error::usage("no run files given (usage: Quenlay RUN_FILE...)");
  return runs;
}

// What a run argument names, checked to be readable and no directory.
struct stat stat_run(const std::string& run, const command_line& line) {
  struct stat st;
  if (run == "-") {
    for (const std::string& list : line.lists) {
      if (list == "-") {
        throw error::usage("standard input cannot be both a list of run files and a run");
      }
    }
    if (::fstat(0, &st) != 0) throw error::system("cannot read", run, errno);
    return st;
  }
  std::string path = expand_home(run);
  if (::stat(path.c_str(), &st) != 0) {
    int reason = errno;
    std::string detail = error::system("cannot open", run, reason).detail();
    // "Quenlay a.csv -o b.csv" takes "-o" for a run.
    if (run.starts_with('-') && reason == ENOENT) {
      detail += " (options go before the first run file; see 'Quenlay --help')";
    }
    throw error::plain(std::move(detail));
  }
  if (S_ISDIR(st.st_mode)) {
    // Without its trailing slashes, "runs/" suggests "runs/*.csv", not "runs//*.csv".
    std::string dir = run.substr(0, run.find_last_not_of('/') + 1);
    throw error::plain(error::system("cannot read", run, EISDIR).detail() +
                       " (give the run files in it, e.g. '" + dir + "/*.csv')");
  }
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    throw error::system("cannot open", run, errno);
  }
  return st;
}

// Fails, before any run is read, on the first run that cannot be read
// (missing, unreadable or a directory), on one that names the same file as
// an earlier one, which would count it twice, and on an output given with
// -o that is one of the runs, which the master would replace.
// Returns about what the runs would take in memory, read whole: a file's
// size, eight times that compressed, and the most there is for a pipe,
// whose size is not known. `output_run` gets the run that is the output's
// file, if one is.
std::uint64_t check_run_files(const std::vector<std::string>& runs, const command_line& line,
                              std::size_t threads, std::optional<std::size_t>& output_run) {
  constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max() / 4;
  // Thousands of runs are looked up on the threads, which one would keep
  // waiting; the first failure in order is the one reported.
  std::vector<struct stat> stats(runs.size());
  std::vector<std::exception_ptr> failures =
      run_tasks(runs.size(), runs.size() >= 256 ? threads : 1,
                [&](std::size_t i) { stats[i] = stat_run(runs[i], line); });
  std::uint64_t needed = 0;
  std::map<std::pair<dev_t, ino_t>, std::size_t> seen;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (failures[i]) std::rethrow_exception(failures[i]);
    const std::string& run = runs[i];
    const struct stat& st = stats[i];
    std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : unknown;
    if (run != "-" && is_compressed(run)) size = std::min(unknown, size * 8);
    needed = std::min(unknown, needed + size);
    auto [earlier, fresh] = seen.try_emplace({st.st_dev, st.st_ino}, i);
    if (fresh) continue;
    const std::string& first = runs[earlier->second];
    if (run == "-") {
      throw error::plain("standard input ('-') is given twice, but can be read only once");
    }
    if (first == run) throw error::plain("'" + run + "' is given twice (a run is counted once)");
    throw error::plain("'" + first + "' and '" + run +
                       "' are the same file, which would be counted twice");
  }
  // The default master.csv may be a run, read in full before it is
  // replaced, and is told of; a file given with -o is refused, but only a
  // regular file holds rows that replacing it would lose.
  struct stat out;
  if (line.output != "-" && ::stat(line.output.c_str(), &out) == 0) {
    auto run = seen.find({out.st_dev, out.st_ino});
    if (run != seen.end()) {
      if (line.output_given && S_ISREG(out.st_mode)) {
        throw error::plain("'" + line.output + "' is both a run and the output");
      }
      output_run = run->second;
    }
  }
  return needed;
}

// Whether the output names a device or a pipe: written into, as standard
// output is, since renaming a file over it would replace the node itself.
bool written_into(const std::string& output) {
  struct stat st;
  return output != "-" && ::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
         !S_ISDIR(st.st_mode);
}

// The master's target takes a new file: checked before reading, as the
// writing would find it after.
void check_output(const std::string& output) {
  if (output == "-") return;
  if (written_into(output)) {
    if (::faccessat(AT_FDCWD, output.c_str(), W_OK, AT_EACCESS) != 0) {
      throw error::system("cannot write", output, errno);
    }
    return;
  }
  struct stat st;
  if (::lstat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw error::system("cannot write", output, EISDIR);
  }
  std::size_t slash = output.rfind('/');
  std::string dir = slash == std::string::npos ? "." : output.substr(0, slash + 1);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    throw error::system("cannot create", output, errno);
  }
}

// The process's address-space limit in bytes, if it has one.
std::optional<std::uint64_t> address_space_limit() {
  rlimit address_space;
  if (::getrlimit(RLIMIT_AS, &address_space) != 0 || address_space.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::uint64_t>(address_space.rlim_cur);
}

// The threads to use of the `asked` for runs of about `needed` bytes, under
// the address-space `limit` if there is one.
std::size_t threads_for(std::size_t asked, std::uint64_t needed,
                        std::optional<std::uint64_t> limit) {
  // Small runs do not pay for threads: one for each MiB of runs at most.
  std::uint64_t threads = std::clamp<std::uint64_t>(needed >> 20, 1, asked);
  // With the allocator's heaps shared (limit_arenas), a thread's own address
  // space is its stack and the pieces it forms: no more threads than fit in
  // a quarter of the limit, so that threads do not fail where one would not.
  if (limit) {
    constexpr std::uint64_t per_thread = std::uint64_t{24} << 20;
    threads = std::clamp<std::uint64_t>(*limit / 4 / per_thread, 1, threads);
  }
  return static_cast<std::size_t>(threads);
}

// Under an address-space limit, the threads share the allocator's heaps:
// each heap of its own reserves 64 MiB, and failing to reserve one is
// retried on every allocation. Set before any thread starts.
void limit_arenas(std::optional<std::uint64_t> limit) {
  if (limit) ::mallopt(M_ARENA_MAX, 2);
}

// A count as people read it: "5,000".
std::string with_commas(std::uint64_t n) {
  std::string digits = std::to_string(n), text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string counted(std::uint64_t n, const std::string& what) {
  return with_commas(n) + " " + what + (n == 1 ? "" : "s");
}

// What a merge came to: the master's size, written or checked, and the
// warnings to print.
struct merged {
  master_report master;
  std::size_t runs = 0;
  std::string target;

  // "master.csv: 5,000 rows, 97 columns from 20 runs"
  std::string size() const {
    return target + ": " + counted(master.rows, "row") + ", " + counted(master.columns, "column") +
           " from " + counted(runs, "run");
  }
};

// The warning for run `file` that is the output's file too: read in full
// before the output replaces it.
std::string output_warning(const std::string& file, bool replaced) {
  return printable(file + (replaced ? ": this run is also the output: it was read as a run, then "
                                      "replaced by the new master"
                                    : ": this run is also the output: a merge would read it as a "
                                      "run, then replace it with the new master"));
}

// Merges the runs into the master, or with --check only checks them.
// `strict_warnings` gets the warnings that --strict fails on.
merged merge(const command_line& line, std::vector<std::string>& strict_warnings) {
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> files = run_files(line);
  std::size_t threads = line.threads != 0 ? line.threads : available_processors();
  std::optional<std::uint64_t> limit = address_space_limit();
  limit_arenas(limit);
  // Each thread's allocator heap starts with 8 MiB of room, and so grows
  // less often by the block asked for: each growth is a call that holds
  // every thread's page faults a moment. Set before any thread has a heap.
  if (threads > 1) ::mallopt(M_TOP_PAD, 8 << 20);
  std::optional<std::size_t> output_run;
  std::uint64_t needed = check_run_files(files, line, threads, output_run);
  check_output(line.output);
  threads = threads_for(threads, needed, limit);
  bool to_standard_output = line.output == "-";
  bool into_device = written_into(line.output);
  merged done;
  done.runs = files.size();
  done.target = to_standard_output ? "standard output" : line.output;
  const std::string& target = done.target;
  progress shown(files.size(), !(to_standard_output && ::isatty(1) == 1));
  // A check forms the master as a merge would, and writes it nowhere.
  std::optional<file_descriptor> nowhere;
  if (line.check) nowhere.emplace(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (nowhere && nowhere->get() < 0) throw error::system("cannot open", "/dev/null", errno);
  output_form form = line.long_table ? output_form::long_table : output_form::master;
  std::optional<file_descriptor> device;
  // Made only once the runs are read, so that no file is filled before.
  auto writer = [&] {
    constexpr std::size_t block = 1 << 20;
    std::unique_ptr<piece_writer> out;
    // A check forms the text that a merge writes, but need not compress it.
    if (nowhere) {
      out = std::make_unique<piece_writer>(nowhere->get(), target, block, threads);
    } else {
      shown.writing(target);
      if (into_device && !device) {
        device.emplace(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (device->get() < 0) throw error::system("cannot write", target, errno);
      }
      if (device) {
        std::string quoted = printable(target);
        quoted.insert(quoted.begin(), '\'');
        quoted += '\'';
        out = std::make_unique<piece_writer>(device->get(), std::move(quoted), block, threads);
      } else {
        out = to_standard_output ? std::make_unique<piece_writer>(1, target, block, threads)
                                 : std::make_unique<piece_writer>(target, block, threads);
      }
      out->compress(line.compress, line.level);
    }
    if (form == output_form::long_table) out->form_long(files);
    return out;
  };
  // The warnings known for good, the output's among them; with --strict,
  // they fail the merge before the master is in place.
  std::vector<std::string> warnings;
  warnings_gate gate;
  gate.before_first_byte = (to_standard_output || into_device) && !line.check;
  gate.check = [&](const std::vector<std::string>& found) {
    warnings = found;
    bool fails = line.strict && (!found.empty() || output_run);
    if (output_run) warnings.push_back(output_warning(files[*output_run], !line.check && !fails));
    if (!fails) return;
    strict_warnings = warnings;
    throw error::plain(warnings.size() == 1
                           ? "nothing written: --strict makes the warning above a failure"
                           : "nothing written: --strict makes the " +
                                 std::to_string(warnings.size()) + " warnings above failures");
  };
  run_bytes bytes(files, limit.has_value());
  plan_inputs facts;
  facts.threads = threads;
  facts.runs = files.size();
  facts.to_standard_output = gate.before_first_byte;
  facts.address_space_limited = limit.has_value();
  if (threads > 1) {
    facts.first_run_rows = guess_rows(files, bytes);
    // Its first row read, the first run need not stay mapped while others are.
    if (bytes.read_through_window(0)) bytes.drop(0);
  }
  facts.ends_differ = run_ends_differ(files, bytes);
  bool written = false;
  for (;;) {
    plan how = choose_plan(facts);
    if (how.in_memory) break;
    streamed outcome = stream_master(files, how, threads, needed, bytes, shown, writer, done.master,
                                     0, gate, form);
    if (outcome == streamed::written) {
      written = true;
      break;
    }
    facts.last = outcome == streamed::wrong_guess ? attempt::wrong_guess : attempt::not_streamed;
  }
  if (!written) {
    std::vector<std::string> found;
    table master = master_in_memory(files, bytes, shown, found, threads, form);
    gate.check(found);
    done.master.rows = master.rows();
    done.master.columns = master.columns().size() + 1;
    // A master built whole has met every failure but the writing's.
    if (!line.check) {
      std::unique_ptr<piece_writer> out = writer();
      out->write(std::move(master));
      out->finish();
      done.master.bytes = out->bytes_written();
    }
  }
  done.master.warnings = std::move(warnings);
  if (form == output_form::long_table) {
    done.master.rows *= files.size();
    done.master.columns = long_columns;
  }
  if (!line.check) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, took.count() < 10 ? "%.2f s" : "%.1f s", took.count());
    shown.finish("wrote " + done.size() + " (" + human_bytes(done.master.bytes) + ") in " +
                 seconds);
  }
  return done;
}

// What an option asks to be shown, written whole or failing.
void print(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw error::plain(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
}

}  // namespace
}  // namespace quenlay

namespace {

// Set by the first bus-error handler to run, in whichever thread.
std::atomic<bool> bus_error_told{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// A mapped run file that shrinks while it is read cannot be read on; say
// which, with async-signal-safe calls only.
extern "C" void on_bus_error(int) {
  // Threads reading the same cut file fault together: one line is told, and
  // the other threads wait for the exit of the one telling it.
  if (bus_error_told.exchange(true)) {
    for (;;)
      ::pause();
  }
  const char* path = quenlay::mapped_path();
  const char* head = "Quenlay: ";
  const char* tail =
      path != nullptr ? ": the file shrank or failed while it was read\n" : "bus error\n";
  ssize_t ignored = ::write(2, head, std::strlen(head));
  if (path != nullptr) quenlay::write_printable(2, path);
  ignored = ::write(2, tail, std::strlen(tail));
  (void)ignored;
  if (const char* temp = quenlay::unfinished_output(); temp != nullptr) ::unlink(temp);
  ::_exit(1);
}

void print_warnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings)
    std::fprintf(stderr, "Quenlay: warning: %s\n", warning.c_str());
}

// Interrupted while writing: remove the half-written temporary file, then die
// of the signal as usual.
extern "C" void on_interrupt(int signal_number) {
  // Past the rename the merge has succeeded: it finishes and exits 0.
  if (quenlay::output_in_place()) return;
  if (const char* temp = quenlay::unfinished_output(); temp != nullptr) ::unlink(temp);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit then fails the write with EFBIG, which is reported and
  // cleaned up, instead of killing the process mid-file.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGBUS, on_bus_error);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    std::signal(signal_number, on_interrupt);
  // The warnings that --strict fails on, printed before its failure.
  std::vector<std::string> strict_warnings;
  try {
    using quenlay::command_line;
    command_line line =
        quenlay::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.what) {
      case command_line::action::help:
        quenlay::print(quenlay::help_text());
        return 0;
      case command_line::action::version:
        quenlay::print("Quenlay " QUENLAY_VERSION "\n");
        return 0;
      case command_line::action::merge:
        break;
    }
    quenlay::merged done = quenlay::merge(line, strict_warnings);
    if (line.check) quenlay::print(done.size() + "\n");
    print_warnings(done.master.warnings);
    return 0;
  } catch (const quenlay::error& e) {
    print_warnings(strict_warnings);
    std::fprintf(stderr, "Quenlay: %s\n", e.what());
    return e.is_usage() ? 2 : 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Quenlay: out of memory\n");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quenlay: %s\n", quenlay::printable(e.what()).c_str());
    return 1;
  }
}
