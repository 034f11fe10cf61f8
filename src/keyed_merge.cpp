#include "keyed_merge.h"

#include <atomic>
#include <memory>
#include <new>

#include "error.h"
#include "merge.h"
#include "plan.h"
#include "progress.h"
#include "run_facts.h"
#include "table/missing_column.h"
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

// Reads run i whole, in order, its IDs checked against its row numbers in
// `ids`; `size` gets its bytes.
table read_run(const std::vector<std::string>& files, std::size_t i, run_bytes& bytes,
               row_number_check& ids, std::size_t& size) {
  ids.name = "ID";
  byte_buffer& buffer = bytes.of(i, true);
  size = buffer.view().size();
  table run;
  on_run(files, i, bytes, buffer, [&] {
    run = parse_table(buffer.view(), files[i], run_columns(i), require_one_label_field, &ids);
  });
  bytes.drop(i);
  return run;
}

// Reads the runs at once on `threads` threads into `runs`; returns each
// run's failure. A file is mapped without being read in: its pages come as
// the reading needs them and go behind it, so that runs read together cost
// a window each, and a small one is read, not mapped (bench/README.md).
// A large run is cut into ranges of rows, and the ranges of all such runs
// are read from one list, so that a thread done with its own run takes
// ranges of another. No more than `threads` runs wait so between the
// steps; a large run beyond them is read in order on its thread.
std::vector<std::exception_ptr> read_at_once(const std::vector<std::string>& files,
                                             run_bytes& bytes, std::vector<table>& runs,
                                             std::vector<row_number_check>& ids, progress& shown,
                                             std::size_t threads) {
  std::size_t n = files.size();
  runs_read_at_once done(shown, n);
  std::vector<std::unique_ptr<ranged_read>> plans(n);
  std::vector<std::size_t> sizes(n);
  std::atomic<std::size_t> planned{0};
  // Each step names the run for a bus error and gives its bytes back once
  // it is read; a run too large for memory is reported as such.
  auto guarded = [&](std::size_t i, byte_buffer& buffer, auto&& step) {
    on_run(files, i, bytes, buffer, step);
    if (!plans[i]) {
      bytes.drop(i);
      done.finished(i, sizes[i]);
    }
  };
  auto numbers_of = [&](std::size_t i) { return &ids[i]; };
  // Each run mapped or read, and a small one read whole; a large one is
  // planned to be read in ranges, as long as no more than `threads` are.
  std::vector<std::exception_ptr> failures = run_tasks(n, threads, [&](std::size_t i) {
    ids[i].name = "ID";
    byte_buffer& buffer = bytes.of(i, false, read_not_mapped_below);
    std::string_view data = buffer.view();
    sizes[i] = data.size();
    guarded(i, buffer, [&] {
      if (data.size() >= 2 * rows_range_bytes && planned.fetch_add(1) < threads) {
        plans[i] = ranged_read::plan(data, files[i], run_columns(i), require_one_label_field,
                                     numbers_of(i), &buffer);
      }
      if (!plans[i]) {
        runs[i] = parse_table(data, files[i], run_columns(i), require_one_label_field,
                              numbers_of(i), &buffer);
      }
    });
  });
  // Runs after the first that failed are not needed: its failure is the
  // one reported.
  std::size_t needed = 0;
  while (needed < n && !failures[needed])
    ++needed;
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < needed; ++i) {
    if (plans[i]) waiting.push_back(i);
  }
  if (waiting.empty()) return failures;
  // The planned runs' ranges, read from one list: four a thread over them,
  // for the balance, which two a thread or a fixed share of the threads for
  // each run's ranges lose (bench/README.md).
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // run, range
  for (std::size_t i : waiting) {
    plans[i]->cut(std::max<std::size_t>(2, 4 * threads / waiting.size()));
    for (std::size_t r = 0; r < plans[i]->ranges(); ++r)
      tasks.emplace_back(i, r);
  }
  // read() keeps its failures for finish().
  run_tasks(tasks.size(), threads,
            [&](std::size_t k) { plans[tasks[k].first]->read(tasks[k].second); });
  // Each planned run finished, its columns joined on a share of the
  // threads; the lowest, the first run where it is one of them, which
  // keeps the most columns, on what the others' shares leave.
  std::size_t share = std::max<std::size_t>(threads / waiting.size(), 1);
  std::size_t first_share = threads - (waiting.size() - 1) * share;
  std::vector<std::exception_ptr> finished =
      run_tasks(waiting.size(), std::min(threads, waiting.size()), [&](std::size_t k) {
        std::size_t i = waiting[k];
        byte_buffer& buffer = bytes.of(i, false, read_not_mapped_below);
        guarded(i, buffer, [&] {
          runs[i] = plans[i]->finish(k == 0 ? first_share : share);
          plans[i].reset();
        });
      });
  for (std::size_t k = 0; k < waiting.size(); ++k)
    failures[waiting[k]] = finished[k];
  return failures;
}

// Reads every run whole, keeping its statistics, and returns the first run:
// the master built in memory, for runs that cannot be streamed. Runs that
// the first pass read are not read again. `facts` gets each run's, for its
// warnings. On several threads, runs are read at once and taken in order, so
// that the failure reported is the one that reading in order meets first.
table read_runs(const std::vector<std::string>& files, run_bytes& bytes, statistics& stats,
                progress& shown, std::vector<run_facts>& facts, std::size_t threads) {
  std::size_t n = files.size();
  std::vector<table> runs(n);
  std::vector<row_number_check> ids(n, id_check());
  std::vector<std::exception_ptr> failures(n);
  if (threads > 1) failures = read_at_once(files, bytes, runs, ids, shown, threads);
  std::uint64_t done_bytes = 0;
  table first;
  for (std::size_t i = 0; i < n; ++i) {
    if (threads <= 1) {
      shown.reading(i, done_bytes);
      std::size_t size = 0;
      runs[i] = read_run(files, i, bytes, ids[i], size);
      done_bytes += size;
    }
    if (failures[i]) std::rethrow_exception(failures[i]);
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
  }
  if (const column* id = first.find("ID"); id != nullptr && facts[0].ids.found)
    facts[0].no_id_a_row_number = !any_key_is_a_row_number(*id);
  return first;
}

}  // namespace

table master_in_memory(const std::vector<std::string>& files, run_bytes& bytes, progress& shown,
                       std::vector<std::string>& warnings, std::size_t threads) {
  statistics stats;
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
