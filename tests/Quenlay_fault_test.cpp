// End-to-end: a write of master.csv that a file-size limit or a full disk
// stops, a piped run's copy that a full $TMPDIR stops, and runs that are no
// plain files or shrink while read. A failure says so in one line and
// leaves the directory exactly as it was.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/write_faults.h"
#include "table/input.h"

namespace quenlay::test {
namespace {

// ---- Limits: the file-size limit and a full disk ----

TEST(QuenlayFault, FileSizeLimitFailsTheWriteAtAnyPoint) {
  // Plain, and compressed from a run whose compressed master is as large.
  struct master_case {
    std::string master;
    std::string run;
  };
  const master_case masters[] = {{"master.csv", run_of(3000)}, {"master.csv.gz", run_of(40000)}};
  for (const master_case& m : masters) {
    const std::string want = master_of(m.run);
    workdir sized;
    sized.write("r.csv", m.run);
    ASSERT_EQ(sized.run({"-o", m.master, "r.csv"}).status, 0);
    // The limit meets the file as written, compressed or not.
    const rlim_t size = sized.read(m.master).size();
    ASSERT_GT(size, rlim_t{65537 * 2}) << m.master;
    // 4096 is tried in Quenlay_test.cpp; a limit of exactly the master's size
    // lets it through.
    const rlim_t limits[] = {0, 1, 4095, 4097, 65536, 65537, size / 2, size - 1, size};
    for (unnamed u : every_file_kind) {
      for (rlim_t limit : limits) {
        std::string row = m.master + ", " + name_of(u) + ", limit " + std::to_string(limit);
        SCOPED_TRACE(row);
        run_options options = with(u);
        if (!available(options, row)) continue;
        options.file_size_limit = limit;
        workdir dir;
        dir.write("r.csv", m.run);
        dir.write(m.master, old_master);
        auto before = listing(dir);
        outcome r = dir.run(writing(m.master, {"r.csv"}), options);
        if (limit >= size) {
          expect_wrote(dir, before, r, want, m.master);
        } else {
          expect_failed(dir, before, r,
                        {"cannot write '" + m.master + "': ", std::strerror(EFBIG)});
        }
      }
    }
  }
}

// A tmpfs of `bytes` mounted on `at` for as long as it lives.
class small_disk {
 public:
  small_disk(const std::string& at, std::size_t bytes) : at_(at) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ =
        ::mount("quenlay-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~small_disk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;

  bool mounted() const { return mounted_; }
  std::size_t free_bytes() const {
    struct statvfs st {};
    ::statvfs(at_.c_str(), &st);
    return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST(QuenlayFault, FullDiskFailsTheWrite) {
  workdir runs;
  runs.write("r.csv", run_of(3000));
  const std::string arg = runs.path() + "/r.csv";
  // Plain, and compressed: the compressed master meets the full disk too.
  for (const std::string master : {"master.csv", "master.csv.gz"}) {
    workdir sized;
    ASSERT_EQ(sized.run({"-o", master, arg}).status, 0);
    const std::size_t want = sized.read(master).size();
    const std::size_t page = 4096;
    // How much room the disk has left for the new master.
    std::vector<std::size_t> rooms = {0, page, want / 2 / page * page, want / page * page};
    if (16 * page < want) rooms.push_back(16 * page);
    for (unnamed u : every_file_kind) {
      for (std::size_t room : rooms) {
        std::string row = master + ", " + name_of(u) + ", room " + std::to_string(room);
        SCOPED_TRACE(row);
        run_options options = with(u);
        if (!available(options, row)) continue;
        workdir dir;
        small_disk disk(dir.path(), 512 << 10);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        dir.write(master, old_master);
        ASSERT_GT(disk.free_bytes(), room + page);
        dir.write("filler", std::string(disk.free_bytes() - room, 'x'));
        ASSERT_EQ(disk.free_bytes(), room);
        auto before = listing(dir);
        expect_failed(dir, before, dir.run({"-o", master, arg}, options),
                      {"'" + master + "': ", std::strerror(ENOSPC)});
        EXPECT_EQ(disk.free_bytes(), room);
      }
    }
  }
}

// A run from a pipe, too large to keep in memory, is copied to $TMPDIR; a
// full one fails the merge, naming the directory, and leaves nothing there.
TEST(QuenlayFault, FullTemporaryDirectoryFailsTheCopyOfAPipe) {
  const std::string big = run_of(1500000);
  ASSERT_GT(big.size(), spilled_from);
  workdir dir, temporary;
  small_disk disk(temporary.path(), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  dir.write("r2.csv", run_of(10));
  dir.write("master.csv", old_master);
  auto before = listing(dir);
  pipe_source pipe(big);
  run_options options;
  options.stdin_file = pipe.path();
  options.env = {"TMPDIR=" + temporary.path()};
  outcome r = dir.run({"-", "r2.csv"}, options);
  EXPECT_EQ(r.err, "Quenlay: cannot keep a copy of '-' in '" + temporary.path() +
                       "': " + std::strerror(ENOSPC) + "\n");
  expect_failed(dir, before, r, {});
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

// ---- Runs that are no plain files ----

TEST(QuenlayFault, FailsOnRunsThatAreNoFiles) {
  // A directory as a later run is tried in Quenlay_rejects_test.cpp.
  const std::string run = run_of(50);
  struct run_case {
    std::vector<std::string> args;
    std::vector<std::string> fragments;
  };
  const run_case cases[] = {
      {{"d"}, {"cannot read 'd': ", std::strerror(EISDIR)}},
      {{"/"}, {"cannot read '/': ", std::strerror(EISDIR)}},
      {{"/dev/null"}, {"/dev/null: ", "header"}},
      {{"r.csv", "/dev/null"}, {"/dev/null: ", "header"}},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.args.back());
    workdir dir;
    dir.write("r.csv", run);
    dir.write("d/r.csv", run);
    dir.write("master.csv", old_master);
    auto before = listing(dir);
    expect_failed(dir, before, dir.run(c.args), c.fragments);
  }
}

// Waits until the child has `run` mapped, its reader about to parse it;
// false if it ended first.
bool wait_until_mapped(child& c, const std::string& run) {
  const auto deadline = steady::now() + std::chrono::seconds(60);
  while (!c.ended() && steady::now() < deadline) {
    std::istringstream maps(slurp("/proc/" + std::to_string(c.pid()) + "/maps"));
    for (std::string line; std::getline(maps, line);)
      if (line.ends_with(" " + run)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// A mapped run cut short while it is parsed: a diagnostic, or a master
// made from the whole file if the parse was through already; never a crash
// nor a master from half a file. Short rows of numbers, slow to parse, give
// the cut a wide window.
TEST(QuenlayFault, RunTruncatedWhileReadFailsCleanly) {
  const std::string big = run_of(150000);
  int diagnosed = 0;
  for (int attempt = 0; attempt < 6 && diagnosed == 0; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    workdir dir;
    dir.write("big.csv", big);
    dir.write("master.csv", old_master);
    const std::string run = fs::canonical(dir.path() + "/big.csv").string();
    child c = dir.start({"big.csv"});
    wait_until_mapped(c, run);
    bool stopped = c.stop();
    ASSERT_EQ(::truncate(run.c_str(), static_cast<off_t>(big.size() / 3)), 0);
    auto before = listing(dir);
    if (stopped) c.resume();
    outcome r = c.wait();
    if (r.status == 0) {
      expect_wrote(dir, before, r, master_of(big, "big.csv"));
    } else {
      ++diagnosed;
      bool known = r.err == "Quenlay: big.csv: the file shrank or failed while it was read\n" ||
                   r.err == "Quenlay: big.csv: the file changed while it was read\n";
      EXPECT_TRUE(known) << r.err;
      expect_failed(dir, before, r, {"big.csv: "});
    }
  }
  EXPECT_GE(diagnosed, 1) << "the run was never cut short while it was parsed";
}

// Threads reading ranges of one run all fault when it is cut: the failure
// is still one line, whichever thread tells it. Stopped while the threads
// read and cut to a page, the run makes every thread resumed fault at once.
TEST(QuenlayFault, RunTruncatedWhileThreadsReadItGivesOneLine) {
  const std::string big = run_of(300000);
  const std::string one_line[] = {"Quenlay: big.csv: the file shrank or failed while it was read\n",
                                  "Quenlay: big.csv: the file changed while it was read\n"};
  int diagnosed = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    workdir dir;
    dir.write("big.csv", big);
    dir.write("master.csv", old_master);
    const std::string run = fs::canonical(dir.path() + "/big.csv").string();
    child c = dir.start({"-j", "15", "big.csv"});
    if (wait_until_mapped(c, run)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool stopped = c.stop();
    ASSERT_EQ(::truncate(run.c_str(), 4096), 0);
    auto before = listing(dir);
    if (stopped) c.resume();
    outcome r = c.wait();
    if (r.status == 0) {
      expect_wrote(dir, before, r, master_of(big, "big.csv"));
      continue;
    }
    ++diagnosed;
    EXPECT_TRUE(r.err == one_line[0] || r.err == one_line[1]) << r.err;
    expect_failed(dir, before, r, {"big.csv: "});
  }
  EXPECT_GE(diagnosed, 1) << "the run was never cut short while it was read";
}

}  // namespace
}  // namespace quenlay::test
