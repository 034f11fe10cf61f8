// End-to-end: master.csv interrupted or killed while it is written: the old
// master or the whole new one, and no file left behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

namespace quenlay::test {
namespace {

// A run whose master (about 16 MB) takes long enough to write to be caught
// writing it; mostly long text, which is read fast, so that the write is
// most of the run.
const std::string& big_run() {
  static const std::string run = run_of(3200, 5000);
  return run;
}

const std::string& big_master() {
  static const std::string master = master_of(big_run(), "big.csv");
  return master;
}

// The "/proc/PID/fd/N" by which process `pid` holds open a file in `dir`
// that is not `run`: the master being written. Empty if there is none.
std::string output_descriptor(int pid, const workdir& dir, const std::string& run) {
  const std::string inside = fs::canonical(dir.path()).string() + "/";
  const std::string input = inside + run;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with(inside) && target != input) return it->path().string();
  }
  return {};
}

// How much the process has written of the file it holds as
// "/proc/PID/fd/N": the descriptor's offset, from /proc/PID/fdinfo/N, since
// the file's size may take in room set aside ahead of the writing. -1 if
// it cannot be read.
off_t written_to(const std::string& fd) {
  std::string info = fd;
  info.replace(info.rfind("/fd/"), 4, "/fdinfo/");
  std::ifstream in(info);
  std::string key;
  long long position = -1;
  if (in >> key >> position && key == "pos:") return static_cast<off_t>(position);
  return -1;
}

// Polls until `c` has written at least `bytes` of its master; returns the
// descriptor's path, or empty if the process ended first or took too long.
std::string wait_for_output(child& c, const workdir& dir, const std::string& run, off_t bytes) {
  const auto deadline = steady::now() + std::chrono::seconds(60);
  while (!c.ended() && steady::now() < deadline) {
    std::string fd = output_descriptor(c.pid(), dir, run);
    if (!fd.empty() && written_to(fd) >= bytes) return fd;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return {};
}

// Names in `dir` that `before` lacks.
std::vector<std::string> new_names(const workdir& dir,
                                   const std::map<std::string, std::string>& before) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : listing(dir)) {
    if (!before.contains(name)) names.push_back(name);
  }
  return names;
}

// Whether `name` is the temporary name of a file that becomes `master`.
bool is_temporary_name(const std::string& name, const std::string& master = "master.csv") {
  return name.starts_with("." + master + ".") && name.ends_with(".tmp");
}

// ---- Signals during the write ----

// Interrupted with most of the master written: the process dies of the
// signal and takes its file with it, named or not.
TEST(QuenlayFault, InterruptDuringTheWriteLeavesTheOldMaster) {
  umask_set mask(022);
  const std::string& want = big_master();
  for (unnamed u : every_file_kind) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      std::string row = std::string(name_of(u)) + ", " + strsignal(signal_number);
      SCOPED_TRACE(row);
      run_options options = with(u);
      if (!available(options, row)) continue;
      bool caught = false;
      // The write is caught under way on the first attempt unless the
      // machine stalls this process for the whole of it.
      for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        workdir dir;
        dir.write("big.csv", big_run());
        dir.write("master.csv", old_master);
        ASSERT_EQ(::chmod((dir.path() + "/master.csv").c_str(), 0600), 0);
        auto before = listing(dir);
        child c = dir.start({"big.csv"}, options);
        std::string fd = wait_for_output(c, dir, "big.csv", 1 << 20);
        if (fd.empty() || !c.stop()) continue;
        // Closed at the end of the write, its number may name another file.
        if (output_descriptor(c.pid(), dir, "big.csv") != fd) {
          c.resume();
          c.wait();
          continue;
        }
        off_t written = written_to(fd);
        if (written < 0 || written >= static_cast<off_t>(want.size())) continue;
        caught = true;
        // Under way: an unnamed file shows no name; a named one shows, and is
        // no more readable than the master it replaces.
        std::vector<std::string> names = new_names(dir, before);
        if (u == unnamed::allowed) {
          EXPECT_EQ(names, std::vector<std::string>{});
        } else {
          ASSERT_EQ(names.size(), 1u);
          EXPECT_TRUE(is_temporary_name(names[0])) << names[0];
        }
        struct stat st {};
        ASSERT_EQ(::stat(fd.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode_t{0600});
        c.signal(signal_number);
        c.resume();
        outcome r = c.wait();
        EXPECT_EQ(r.signal, signal_number) << r.status << " " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listing(dir), before);
      }
      EXPECT_TRUE(caught) << "never caught the write under way";
    }
  }
}

// A compressed master interrupted under way goes as a plain one does: the
// old master stays, and no file is left.
TEST(QuenlayFault, InterruptDuringACompressedWriteLeavesTheOldMaster) {
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    workdir dir;
    dir.write("big.csv", big_run());
    dir.write("master.csv.gz", old_master);
    auto before = listing(dir);
    child c = dir.start({"-j", "2", "-o", "master.csv.gz", "big.csv"});
    std::string fd = wait_for_output(c, dir, "big.csv", 1);
    if (fd.empty() || !c.stop()) continue;
    if (output_descriptor(c.pid(), dir, "big.csv") != fd) {
      c.resume();
      c.wait();
      continue;
    }
    caught = true;
    c.signal(SIGTERM);
    c.resume();
    outcome r = c.wait();
    EXPECT_EQ(r.signal, SIGTERM) << r.status << " " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(dir), before);
  }
  EXPECT_TRUE(caught) << "never caught the write under way";
}

// Killed at points spread over the write: the master is always the old or
// the complete new one, which for a compressed master is one that
// decompresses to the whole plain master, and nothing else is left, but for
// a kill between naming the finished file and its rename.
TEST(QuenlayFault, KillDuringTheWriteLeavesAWholeMasterAndNoFile) {
  const std::string& want = big_master();
  for (const std::string master : {"master.csv", "master.csv.gz"}) {
    SCOPED_TRACE(master);
    const std::vector<std::string> args = writing(master, {"big.csv"});
    // How long the write takes here, from its first bytes, and the size of
    // the file it writes.
    steady::duration write_time{};
    std::size_t written_size = 0;
    {
      workdir dir;
      dir.write("big.csv", big_run());
      auto launched = steady::now();
      child c = dir.start(args);
      std::string fd = wait_for_output(c, dir, "big.csv", 1);
      auto started = steady::now();
      while (!fd.empty() && !c.ended() && !output_descriptor(c.pid(), dir, "big.csv").empty() &&
             steady::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Missed, the write is guessed at half the run.
      write_time = !fd.empty() ? steady::now() - started : (steady::now() - launched) / 2;
      ASSERT_EQ(c.wait().status, 0);
      const std::string written = dir.read(master);
      written_size = written.size();
      ASSERT_TRUE(unpacked(master, written) == want);
    }
    workdir dir;
    dir.write("big.csv", big_run());
    int under_way = 0;
    const int kills = 20;
    const auto deadline = steady::now() + std::chrono::seconds(40);
    for (int i = 0; i < kills && steady::now() < deadline; ++i) {
      SCOPED_TRACE("kill " + std::to_string(i));
      dir.write(master, old_master);
      auto before = listing(dir);
      child c = dir.start(args);
      std::string fd = wait_for_output(c, dir, "big.csv", 1);
      // The last several land after the write.
      if (!fd.empty()) std::this_thread::sleep_for(write_time * i / (kills - 8));
      bool stopped = c.stop();
      // The descriptor's number may have gone to another file once the master
      // was closed (the sanitizers open some at exit): only the same file counts.
      bool same_file = stopped && !fd.empty() && output_descriptor(c.pid(), dir, "big.csv") == fd;
      off_t written = same_file ? written_to(fd) : -1;
      std::vector<std::string> names = new_names(dir, before);
      bool writing = written >= 0 && written < static_cast<off_t>(written_size);
      if (writing) {
        ++under_way;
        EXPECT_EQ(names, std::vector<std::string>{});
      }
      c.signal(SIGKILL);
      outcome r = c.wait();
      if (stopped) {
        EXPECT_EQ(r.signal, SIGKILL);
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
      }
      const std::string left = dir.read(master);
      const bool old = left == old_master;
      EXPECT_TRUE(old || unpacked(master, left) == want)
          << master << " of " << left.size() << " bytes";
      if (writing) {
        EXPECT_TRUE(old) << master << " replaced while it was still written";
      }
      auto after = listing(dir);
      after.erase(master);
      before.erase(master);
      // Only a file that was named already when killed may stay.
      for (const std::string& name : names) {
        EXPECT_TRUE(is_temporary_name(name, master)) << name;
        if (after.erase(name) == 1) fs::remove(dir.path() + "/" + name);
      }
      EXPECT_EQ(after, before);
    }
    EXPECT_GE(under_way, 1) << "no kill landed during the write";
  }
}

// ---- Signals at the commit ----

// A signal while the master is renamed over the old one, held back from the
// file's naming to its rename, finds it in place: the merge has succeeded
// and exits 0. strace holds the rename two seconds; the file's temporary
// name, given just before it, shows the process there, and holds its pid.
TEST(QuenlayFault, SignalDuringTheRenameLeavesTheNewMasterAndSucceeds) {
#ifdef QUENLAY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime does not work under strace";
#endif
  // strace may be missing, or unable to trace where ptrace is not allowed.
  if (std::system("strace -f -qq -o /dev/null -e trace=rename -e inject=rename:delay_enter=1 "
                  "true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace cannot hold a rename here";
  }
  const std::string run = run_of(3000);
  const std::string want = master_of(run);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + ", -j " + threads);
      workdir dir;
      dir.write("r.csv", run);
      dir.write("master.csv", old_master);
      auto before = listing(dir);
      run_options options;
      options.wrapper = {"strace",       "-f",        "-qq",
                         "-o",           "/dev/null", "-e",
                         "trace=rename", "-e",        "inject=rename:delay_enter=2000000"};
      child c = dir.start({"-j", threads, "r.csv"}, options);
      const auto deadline = steady::now() + std::chrono::seconds(30);
      std::string temp;
      while (temp.empty() && !c.ended() && steady::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const std::string& name : new_names(dir, before))
          if (is_temporary_name(name)) temp = name;
      }
      ASSERT_FALSE(temp.empty()) << "never caught at the rename";
      // .master.csv.PID.N.tmp
      int pid = std::atoi(temp.c_str() + std::strlen(".master.csv."));
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, signal_number), 0);
      outcome r = c.wait();
      EXPECT_EQ(r.status, 0) << "signal " << r.signal;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(dir.read("master.csv") == want) << "master.csv is not the new master";
      auto after = listing(dir);
      after.erase("master.csv");
      before.erase("master.csv");
      EXPECT_EQ(after, before);
    }
  }
}

}  // namespace
}  // namespace quenlay::test
