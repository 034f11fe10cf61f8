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
    } catch (const error& e) {
      // A run that fails to read may be one that changed under the reading.
      if (!e.is_out_of_memory()) bytes.check_unchanged(i);
      throw;
    }
  }
  if (out_of_memory) {
    bytes.drop(i);
    fail_out_of_memory(files[i]);
  }
}

// Reads every run whole, keeping its statistics, and returns the first run:
// the master built in memory, for runs that cannot be streamed. Runs that
// the first pass read are not read again. `facts` gets each run's, for its
// warnings. On several threads, runs are read at once, each on its share of
// them, and taken in order, so that the failure reported is the one that
// reading in order meets first.
table read_runs(const std::vector<std::string>& files, run_bytes& bytes, statistics& stats,
                progress& shown, std::vector<run_facts>& facts, std::size_t threads) {
  std::size_t n = files.size();
  std::vector<table> runs(n);
  std::vector<row_number_check> ids(n, id_check());
  // A large run among fewer than the threads is read in ranges on its share.
  std::size_t share = (threads + n - 1) / n;
  auto read = [&](std::size_t i) -> std::uint64_t {
    // Read at once, a file is mapped without being read in: its pages come
    // as the reading needs them and go behind it, so that runs read
    // together cost a window each, and a small one is read, not mapped
    // (bench/README.md).
    byte_buffer& buffer =
        threads > 1 ? bytes.of(i, false, read_not_mapped_below) : bytes.of(i, true);
    std::uint64_t size = buffer.view().size();
    on_run(files, i, bytes, buffer, [&] {
      runs[i] = parse_table_on(buffer.view(), files[i], run_columns(i), require_one_label_field,
                               &ids[i], threads > 1 ? &buffer : nullptr, share);
    });
    bytes.check_unchanged(i);
    bytes.drop(i);
    return size;
  };
  table first;
  auto then = [&](std::size_t i) {
    take_statistics(stats, runs[i], files[i]);
    facts[i].survey.rows = runs[i].rows();
    facts[i].complete = true;
    facts[i].labelled = runs[i].labels() != nullptr;
    facts[i].ids = std::move(ids[i]);
    if (i == 0) {
      first = std::move(runs[i]);
    } else {
      runs[i] = table();
    }
    return true;
  };
  read_runs_in_order(n, threads, shown, read, then);
  if (const column* id = first.find("ID"); id != nullptr && facts[0].ids.found)
    facts[0].no_id_a_row_number = !any_key_is_a_row_number(*id);
  return first;
}

}  // namespace

table master_in_memory(const std::vector<std::string>& files, run_bytes& bytes, progress& shown,
                       std::vector<std::string>& warnings, std::size_t threads, output_form form) {
  statistics stats;
  stats.keep_run_counts = form == output_form::long_table;
  std::vector<run_facts> facts(files.size());
  table master = read_runs(files, bytes, stats, shown, facts, threads);
  if (master.find("ID") == nullptr) {
    std::vector<std::string_view> names;
    for (const column& c : master.columns())
      names.push_back(c.name);
    throw error::in_file(files[0], missing_column("ID", names));
  }
  master.set_row_key("ID");
  assemble(master, files, std::move(stats));
  std::vector<std::string> found = run_warnings(files, facts);
  warnings.insert(warnings.end(), found.begin(), found.end());
  return master;
}

}  // namespace quenlay
