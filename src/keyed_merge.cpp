#include "keyed_merge.h"

#include <memory>
#include <new>

#include "error.h"
#include "merge.h"
#include "plan.h"
#include "progress.h"
#include "run_facts.h"
#include "table/missing_column.h"
#include "table/ranges.h"
#include "table/reader.h"
#include "threads.h"

namespace quenlay {
namespace {

// Calls `step` on run i's bytes with the run named for a bus error; a run
// too large for memory is reported as such, its bytes given back.
template <typename Step>
void on_run(const std::vector<std::string>& files, std::size_t i, run_bytes& bytes,
            byte_buffer& buffer, Step&& step) {
  bool out_of_memory = false;
  {
    reading_file named(buffer, files[i].c_str());
    try {
      step();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  if (out_of_memory) {
    bytes.drop(i);
    fail_out_of_memory(files[i]);
  }
}

// Reads every run whole, keeping its statistics, and returns the first run:
// the master built in memory, for runs that cannot be streamed. Runs that
// the first pass read are not read again. A later run whose own "ID"
// disagrees with its row numbers adds a warning. On several threads, runs
// are read at once, each on its share of them, and taken in order, so that
// the failure reported is the one that reading in order meets first.
table read_runs(const std::vector<std::string>& files, run_bytes& bytes, statistics& stats,
                progress& shown, std::vector<std::string>& warnings, std::size_t threads) {
  std::size_t n = files.size();
  std::vector<table> runs(n);
  std::vector<row_number_check> ids(n);
  // A large run among fewer than the threads is read in ranges on its share.
  std::size_t share = (threads + n - 1) / n;
  auto read = [&](std::size_t i) -> std::uint64_t {
    ids[i].name = "ID";
    // Read at once, a file is mapped without being read in: its pages come
    // as the reading needs them and go behind it, so that runs read
    // together cost a window each, and a small one is read, not mapped
    // (bench/README.md).
    byte_buffer& buffer =
        threads > 1 ? bytes.of(i, false, read_not_mapped_below) : bytes.of(i, true);
    std::uint64_t size = buffer.view().size();
    on_run(files, i, bytes, buffer, [&] {
      runs[i] = parse_table_on(buffer.view(), files[i], run_columns(i), require_one_label_field,
                               i == 0 ? nullptr : &ids[i], threads > 1 ? &buffer : nullptr, share);
    });
    bytes.drop(i);
    return size;
  };
  table first;
  auto then = [&](std::size_t i) {
    take_statistics(stats, runs[i], files[i]);
    if (ids[i].found) warnings.push_back(id_warning(files[i], ids[i]));
    if (i == 0) {
      first = std::move(runs[i]);
    } else {
      runs[i] = table();
    }
    return true;
  };
  read_runs_in_order(n, threads, shown, read, then);
  return first;
}

}  // namespace

table master_in_memory(const std::vector<std::string>& files, run_bytes& bytes, progress& shown,
                       std::vector<std::string>& warnings, std::size_t threads) {
  statistics stats;
  table master = read_runs(files, bytes, stats, shown, warnings, threads);
  if (master.find("ID") == nullptr) {
    std::vector<std::string_view> names;
    for (const column& c : master.columns())
      names.push_back(c.name);
    throw error::in_file(files[0], missing_column("ID", names));
  }
  master.set_row_key("ID");
  assemble(master, files, std::move(stats));
  return master;
}

}  // namespace quenlay
