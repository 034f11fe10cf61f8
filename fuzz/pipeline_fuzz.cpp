// Two to six runs written as files and streamed into a master as the driver
// does, on a guess of the kinds or after a first pass, in pieces of a few
// rows, on one thread and on three: it fails only with a quenlay::error
// whose diagnostic is one printable line, and where a guess is wrong or the
// runs cannot stream, the driver's next attempt gives what building the
// master in memory gives. Every way ends in the same master and warnings,
// or the same failure, as the master built in memory at one thread and at
// three; an attempt that writes no master leaves no file.
//
// The first byte picks the rows of a piece, the rows of a written chunk and
// the least bytes of a range of rows counted on threads; the rest is cut
// into runs at each 0xFF byte, and bytes after a sixth are unused.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "checks.h"
#include "error.h"
#include "keyed_merge.h"
#include "pipeline.h"
#include "plan.h"
#include "progress.h"
#include "run_bytes.h"
#include "table/writer.h"

namespace quenlay::fuzz {
namespace {

namespace fs = std::filesystem;

// Run names as typed: they become parts of column names, quoted on output
// where a comma, a quote or a line break asks for it.
const char* const run_names[] = {"run1.csv",      "b,2.csv",       "c \"3\".csv",
                                 "d\xC3\xA9.csv", "e\r\nfive.csv", "f\tsix.csv"};
constexpr std::size_t max_runs = std::size(run_names);

constexpr std::size_t piece_rows_choices[] = {1, 2, 3, 7, 64};
constexpr std::size_t chunk_rows_choices[] = {1, 3, 0};
constexpr std::size_t range_bytes_choices[] = {1, 16, 64};

constexpr kinds_from every_kinds[] = {kinds_from::first_piece, kinds_from::first_rows,
                                      kinds_from::survey};
constexpr std::size_t thread_counts[] = {1, 3};

// One scratch directory for every input, on a memory file system where
// there is one: the runs in it, and the master's directory, empty between
// attempts.
class scratch {
 public:
  scratch() {
    std::error_code ignored;
    std::string base =
        fs::is_directory("/dev/shm", ignored) ? "/dev/shm" : fs::temp_directory_path();
    std::string pattern = base + "/quenlay-pipeline-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory in " + base);
    root_ = pattern;
    fs::create_directory(out_dir());
  }
  ~scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  std::vector<std::string> write_runs(const std::vector<std::string_view>& runs) const {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      paths.push_back((root_ / run_names[i]).string());
      std::ofstream out(paths.back(), std::ios::binary | std::ios::trunc);
      out.write(runs[i].data(), static_cast<std::streamsize>(runs[i].size()));
      if (!out) fail("cannot write " + paths.back());
    }
    return paths;
  }

  fs::path out_dir() const { return root_ / "out"; }
  std::string target() const { return (out_dir() / "master.csv").string(); }

  // What the master's directory holds, by name.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(out_dir()))
      names.push_back(e.path().filename().string());
    return names;
  }

 private:
  fs::path root_;
};

const scratch& dir() {
  static const scratch made;
  return made;
}

std::string with_warnings(std::string master, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings)
    master += "warning: " + w + "\n";
  return master;
}

std::string failure(const error& e) {
  expect_printable(e);
  return std::string("failure: ") + e.what();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The master built in memory: its text and warnings, or its failure.
std::string in_memory(const std::vector<std::string>& paths, run_bytes& bytes,
                      std::size_t threads) {
  progress none(paths.size(), false);
  std::vector<std::string> warnings;
  try {
    return with_warnings(format_table(master_in_memory(paths, bytes, none, warnings, threads)),
                         warnings);
  } catch (const error& e) {
    return failure(e);
  }
}

struct knobs {
  std::size_t piece_rows;
  std::size_t chunk_rows;
  std::size_t range_bytes;
};

std::string name_of(kinds_from kinds) {
  switch (kinds) {
    case kinds_from::first_piece:
      return "kinds from the first piece";
    case kinds_from::first_rows:
      return "kinds from the first rows";
    case kinds_from::survey:
      break;
  }
  return "kinds surveyed";
}

std::string way(kinds_from kinds, std::size_t threads, const knobs& k) {
  return name_of(kinds) + ", " + std::to_string(threads) + " threads, pieces of " +
         std::to_string(k.piece_rows) + ", chunks of " + std::to_string(k.chunk_rows) +
         " rows, ranges of " + std::to_string(k.range_bytes) + " bytes";
}

// One attempt to stream: its outcome, and the master's text and warnings
// where it wrote one.
struct attempted {
  streamed outcome;
  std::string text;
};

attempted stream(const std::vector<std::string>& paths, kinds_from kinds, std::size_t threads,
                 const knobs& k, run_bytes& bytes, const std::string& where) {
  progress none(paths.size(), false);
  std::uint64_t total = 0;
  for (const std::string& p : paths)
    total += fs::file_size(p);
  std::string target = dir().target();
  // Blocks of a few bytes, so that the writer's block edges are met too.
  writer_maker make_writer = [&] {
    auto out = std::make_unique<piece_writer>(target, 64, threads);
    out->set_chunk_rows(k.chunk_rows);
    return out;
  };
  plan how{false, kinds, threads > 1 ? std::size_t{1} << 19 : std::size_t{8} << 20};
  attempted got;
  master_report report;
  try {
    if (threads == 1) {
      got.outcome =
          stream_master(paths, how, threads, total, bytes, none, make_writer, report, k.piece_rows);
    } else {
      master_stream streaming(paths, threads, bytes, none);
      streaming.set_range_bytes(k.range_bytes);
      std::optional<streamed> learnt = streaming.learn(how);
      got.outcome = learnt ? *learnt : streaming.write(total, make_writer, k.piece_rows);
      if (got.outcome == streamed::written) report = streaming.report();
    }
  } catch (const error& e) {
    if (!dir().left().empty()) fail(where + ": a failure left a file");
    throw;
  }
  if (got.outcome != streamed::written) {
    if (!dir().left().empty()) fail(where + ": streaming that wrote nothing left a file");
    return got;
  }
  if (dir().left() != std::vector<std::string>{"master.csv"})
    fail(where + ": more than the master");
  std::string master = read_file(target);
  fs::remove(target);
  if (report.bytes != master.size()) {
    fail(where + ": " + std::to_string(report.bytes) + " bytes reported for a master of " +
         std::to_string(master.size()));
  }
  got.text = with_warnings(std::move(master), report.warnings);
  return got;
}

// As the driver goes on: a wrong guess is followed by a survey, and runs
// that cannot stream by the master built in memory.
std::string as_the_driver(const std::vector<std::string>& paths, kinds_from kinds,
                          std::size_t threads, const knobs& k) {
  std::string where = way(kinds, threads, k);
  run_bytes bytes(paths);
  try {
    attempted got = stream(paths, kinds, threads, k, bytes, where);
    if (got.outcome == streamed::wrong_guess) {
      if (kinds == kinds_from::survey) fail(where + ": a survey gave a wrong guess");
      got = stream(paths, kinds_from::survey, threads, k, bytes, where + ", then surveyed");
      if (got.outcome == streamed::wrong_guess) fail(where + ": a survey gave a wrong guess");
    }
    if (got.outcome == streamed::written) return got.text;
  } catch (const error& e) {
    return failure(e);
  }
  return in_memory(paths, bytes, threads);
}

void expect_same(const std::string& got, const std::string& want, const std::string& where) {
  if (got == want) return;
  fail(where + ": gave\n" + got + "\n---- where in memory:\n" + want);
}

}  // namespace
}  // namespace quenlay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlay;
  using namespace quenlay::fuzz;
  if (size == 0) return 0;
  std::uint8_t first = data[0];
  knobs k{piece_rows_choices[first % std::size(piece_rows_choices)],
          chunk_rows_choices[first / 5 % std::size(chunk_rows_choices)],
          range_bytes_choices[first / 15 % std::size(range_bytes_choices)]};
  std::vector<std::string_view> runs = cut_runs(max_runs, as_text(data + 1, size - 1));
  if (runs.size() < 2) return 0;
  std::vector<std::string> paths = dir().write_runs(runs);

  std::string want;
  {
    run_bytes bytes(paths);
    want = in_memory(paths, bytes, 1);
  }
  {
    run_bytes bytes(paths);
    expect_same(in_memory(paths, bytes, 3), want, "in memory on 3 threads");
  }
  for (kinds_from kinds : every_kinds) {
    for (std::size_t threads : thread_counts) {
      expect_same(as_the_driver(paths, kinds, threads, k), want, way(kinds, threads, k));
    }
  }
  return 0;
}
