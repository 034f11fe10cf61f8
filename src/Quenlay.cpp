// Quenlay RUN_FILE...: merges the runs' per-node tables into master.csv.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "merge.h"
#include "table/input.h"
#include "table/output_file.h"
#include "table/reader.h"
#include "table/utf8.h"
#include "table/writer.h"

namespace quenlay {
namespace {

// Fails before anything is read: no run at all, or an argument that cannot
// become part of a column name, which must be UTF-8.
void check_arguments(const std::vector<std::string>& files) {
  if (files.empty()) throw error::usage("no run files given (usage: Quenlay RUN_FILE...)");
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (find_invalid_utf8(files[i]) != std::string::npos) {
      throw error::plain("argument " + std::to_string(i + 1) + " '" + files[i] +
                         "' is not valid UTF-8");
    }
  }
}

// Reads every run, keeping its statistics, and returns the first run whole:
// it is read once, so that a pipe can serve as the first run too.
table read_runs(const std::vector<std::string>& files, statistics& stats) {
  const column_selection statistics_only = column_selection::only(statistic_names());
  byte_buffer buffer;  // reused, so that its memory is touched once
  table first;
  for (const std::string& file : files) {
    bool is_first = &file == &files.front();
    table run = read_table(file, is_first ? column_selection{} : statistics_only, buffer,
                           require_one_label_field);
    take_statistics(stats, run, file);
    if (is_first) first = std::move(run);
  }
  return first;
}

void run(const std::vector<std::string>& files) {
  check_arguments(files);
  statistics stats;
  table master = read_runs(files, stats);
  if (master.find("ID") == nullptr) throw error::in_file(files[0], "no column \"ID\"");
  master.set_row_key("ID");
  assemble(master, files, std::move(stats));
  write_table(std::move(master), "master.csv");
}

}  // namespace
}  // namespace quenlay

namespace {

// A mapped run file that shrinks while it is read cannot be read on; say
// which, with async-signal-safe calls only.
extern "C" void on_bus_error(int) {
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

// Interrupted while writing: remove the half-written temporary file, then die
// of the signal as usual.
extern "C" void on_interrupt(int signal_number) {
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
  try {
    quenlay::run(std::vector<std::string>(argv + 1, argv + argc));
    return 0;
  } catch (const quenlay::error& e) {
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
