// End-to-end: a run overwritten in place while Quenlay reads it fails in one
// line and leaves the old master, on every path; a file renamed over a run's
// path while it is read is not the file read, and does not count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/file_times.h"
#include "support/write_faults.h"

namespace quenlay::test {
namespace {

// A few MB a run: long enough to read that the process is stopped while it
// reads the run it has just opened.
constexpr int run_rows = 100000;

// `run` with a leading field labelling each row by its ID: a run that sends
// the master to be built in memory.
std::string labelled(const std::string& run) {
  std::istringstream lines(run);
  std::string out, line;
  std::getline(lines, line);
  out = line + "\n";
  while (std::getline(lines, line))
    out += line.substr(0, line.find(',')) + "," + line + "\n";
  return out;
}

// `run` at the same size with two rows' values edited: the second and the
// last row's "0.25" become "0.75".
std::string two_rows_edited(std::string run) {
  std::size_t first = run.find(",0.25,", run.find('\n', run.find('\n') + 1));
  std::size_t last = run.rfind(",0.25,");
  run.replace(first, 6, ",0.75,");
  run.replace(last, 6, ",0.75,");
  return run;
}

// `run` with `bytes` of its second row's text taken out.
std::string shorter_by(std::string run, std::size_t bytes) {
  run.erase(run.find("text number", run.find('\n', run.find('\n') + 1)), bytes);
  return run;
}

// Rewrites the file at `path` in place, the same inode truncated and filled
// anew, as `cp` over it does.
void overwrite_in_place(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// When the process is caught: once it holds the run open or mapped, once it
// has it mapped (not only open), or once it writes the master, after it has
// counted the runs.
enum class caught { open, mapped, writing };

// Whether process `pid` is at `when` for the run `run` in directory `dir`.
bool is_at(int pid, caught when, const std::string& dir, const std::string& run) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (when != caught::mapped) {
    for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      std::string target = fs::read_symlink(it->path(), link_ec).string();
      if (link_ec) continue;
      if (when == caught::open && target == run) return true;
      if (when == caught::writing && target.starts_with(dir + "/") && !target.ends_with(".csv"))
        return true;
    }
  }
  if (when == caught::writing) return false;
  std::istringstream maps(slurp(proc + "/maps"));
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(" " + run)) return true;
  return false;
}

// Stops the child as soon as it is at `when`; false if it ended first (it
// is then reaped).
bool stop_at(child& c, caught when, const std::string& dir, const std::string& run) {
  const auto deadline = steady::now() + std::chrono::seconds(60);
  while (!c.ended() && steady::now() < deadline) {
    if (!is_at(c.pid(), when, dir, run)) continue;
    // A run open a moment only is the glance at its ends that chooses the
    // plan, before its reading: caught then, an edit precedes the reading.
    if (when == caught::open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!is_at(c.pid(), when, dir, run)) continue;
    }
    return c.stop();
  }
  return false;
}

// The ways a merge reads its second run, r2.csv, which is caught being
// read: the arguments before the runs, the runs' shape, and when.
enum class shape { equal, second_labelled, first_short };
struct read_path {
  const char* name;
  std::vector<std::string> options;
  shape runs;
  caught when;
};

const read_path every_path[] = {
    {"one pass through windows, one thread", {"-j", "1"}, shape::equal, caught::open},
    {"one pass on threads", {"-j", "2"}, shape::equal, caught::open},
    {"counted on threads", {"-j", "4"}, shape::equal, caught::open},
    {"pieces on threads after counting", {"-j", "4"}, shape::equal, caught::writing},
    {"surveyed for standard output", {"-j", "1", "-o", "-"}, shape::equal, caught::open},
    {"in memory after a labelled run", {"-j", "1"}, shape::second_labelled, caught::mapped},
    {"in memory in ranges on threads", {"-j", "4"}, shape::first_short, caught::open},
};

// Two runs in a directory with an old master, as `p` reads them.
struct merge_case {
  const read_path& p;
  workdir dir;
  std::string second;  // r2.csv's content
  std::string where;   // the directory's real path
  std::string path;    // r2.csv's real path
  std::vector<std::string> args;

  explicit merge_case(const read_path& read) : p(read) {
    const std::string run = run_of(run_rows);
    second = p.runs == shape::second_labelled ? labelled(run) : run;
    dir.write("r1.csv", p.runs == shape::first_short ? run_of(1000) : run);
    dir.write("r2.csv", second);
    dir.write("master.csv", old_master);
    where = fs::canonical(dir.path()).string();
    path = where + "/r2.csv";
    age(path);
    args = p.options;
    args.insert(args.end(), {"r1.csv", "r2.csv"});
  }
  // Stops the merge `c` at its moment.
  void stop(child& c) const {
    EXPECT_TRUE(stop_at(c, p.when, where, path)) << "the merge was never caught reading";
  }
};

TEST(QuenlayFaultChanged, ARunOverwrittenInPlaceWhileReadFailsAndLeavesTheOldMaster) {
  struct edit {
    const char* name;
    std::string (*apply)(const std::string&);
  };
  const edit edits[] = {
      {"longer", [](const std::string& run) { return run + run.substr(run.find('\n') + 1, 4000); }},
      // Within the last page: a mapping read past the file's end then sees
      // zeros, not a bus error.
      {"shorter", [](const std::string& run) { return shorter_by(run, 8); }},
      {"two rows edited", [](const std::string& run) { return two_rows_edited(run); }},
  };
  for (const read_path& p : every_path) {
    for (const edit& e : edits) {
#ifdef QUENLAY_SANITIZED
      // Each merge takes tens of times as long: the edit that keeps the size only.
      if (&e != &edits[2]) continue;
#endif
      SCOPED_TRACE(std::string(p.name) + ", " + e.name);
      merge_case m(p);
      const std::string edited = e.apply(m.second);
      ASSERT_NE(edited, m.second);
      if (edited.size() < m.second.size()) {
        ASSERT_EQ((edited.size() - 1) / 4096, (m.second.size() - 1) / 4096) << "a page shorter";
      }
      child c = m.dir.start(m.args);
      m.stop(c);
      overwrite_in_place(m.path, edited);
      auto before = listing(m.dir);
      c.resume();
      outcome r = c.wait();
      EXPECT_EQ(r.err, "Quenlay: r2.csv: the file changed while it was read\n");
      expect_failed(m.dir, before, r, {"r2.csv: "});
    }
  }
}

// A new file renamed over the run's path leaves the file being read as it
// was: the master is the one of the runs as they were, on every path.
TEST(QuenlayFaultChanged, AFileRenamedOverARunWhileReadIsNotAChange) {
  for (const read_path& p : every_path) {
#ifdef QUENLAY_SANITIZED
    // Each merge takes tens of times as long: a window, a mapping kept for
    // a second pass, and a run read whole for a master built in memory.
    const std::size_t k = static_cast<std::size_t>(&p - every_path);
    if (k != 0 && k != 3 && k != 5) continue;
#endif
    SCOPED_TRACE(p.name);
    merge_case m(p);
    merge_case reference(p);
    const outcome want = reference.dir.run(reference.args);
    ASSERT_EQ(want.status, 0) << want.err;
    child c = m.dir.start(m.args);
    m.stop(c);
    m.dir.write("new.csv", two_rows_edited(m.second));
    ASSERT_EQ(::rename((m.dir.path() + "/new.csv").c_str(), m.path.c_str()), 0);
    c.resume();
    outcome r = c.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, want.err);
    EXPECT_TRUE(r.out == want.out) << "standard output is not the runs' master";
    EXPECT_TRUE(m.dir.read("master.csv") == reference.dir.read("master.csv"))
        << "master.csv is not the runs' master";
  }
}

}  // namespace
}  // namespace quenlay::test
