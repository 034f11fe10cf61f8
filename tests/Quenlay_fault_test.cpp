// End-to-end: writing master.csv when things go wrong (a file-size limit, a
// full disk, signals, odd targets, runs that are no plain files). A failure
// says so in one line and leaves the directory exactly as it was.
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

namespace fs = std::filesystem;

namespace quenlay::test {
namespace {

using unnamed = run_options::unnamed_files;
using steady = std::chrono::steady_clock;

const std::string old_master = "ID,old\n0,kept\n";

// A first run of `rows` rows, about 40 bytes each and `text` bytes more in
// their text column.
std::string run_of(int rows, std::size_t text = 0) {
  std::string s = run_header + ",V\n";
  const std::string pad = "text number " + std::string(text, 'x');
  s.reserve(s.size() + static_cast<std::size_t>(rows) * (48 + pad.size()));
  for (int i = 0; i < rows; ++i) {
    std::string n = std::to_string(i);
    s += n + "," + std::to_string(i % 2) + ",1," + n + ".5,0.25,1.5,2," + pad + n + "\n";
  }
  return s;
}

// A run whose master (about 16 MB) takes long enough to write to be caught
// writing it; mostly long text, which is read fast, so that the write is
// most of the run.
const std::string& big_run() {
  static const std::string run = run_of(3200, 5000);
  return run;
}

const char* name_of(unnamed u) {
  switch (u) {
    case unnamed::allowed:
      return "unnamed file";
    case unnamed::refused:
      return "named file: no O_TMPFILE";
    case unnamed::unnameable:
      return "named file: no /proc/self/fd";
  }
  return "?";
}

// The unnamed file and the named one for either reason.
const unnamed every_file_kind[] = {unnamed::allowed, unnamed::refused, unnamed::unnameable};

run_options with(unnamed u) {
  run_options options;
  options.unnamed = u;
  return options;
}

// Whether `options` can be had here; a table row that needs what cannot be
// had is left out, and said so.
bool available(const run_options& options, const std::string& row) {
  if (can_apply(options)) return true;
  std::cout << "[ SKIPPED  ] " << row << ": not permitted here\n";
  return false;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s;
  for (char buffer[1 << 16]; in.read(buffer, sizeof buffer) || in.gcount() > 0;)
    s.append(buffer, static_cast<std::size_t>(in.gcount()));
  return s;
}

// Every entry below `dir` with its type, permission bits and a file's
// content or a link's target: what "left as it was" compares. A large file,
// which only a run is, stands for its content by its inode, size and times,
// which any write would change, rather than be read again and again.
std::map<std::string, std::string> listing(const workdir& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string e = std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode) && st.st_size > (1 << 20)) {
      e += std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    } else if (S_ISREG(st.st_mode)) {
      e += slurp(entry.path());
    } else if (S_ISLNK(st.st_mode)) {
      e += fs::read_symlink(entry.path()).string();
    }
    entries[fs::relative(entry.path(), dir.path()).string()] = std::move(e);
  }
  return entries;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The umask in force for the test, put back when it ends.
class umask_set {
 public:
  explicit umask_set(mode_t mask) : previous_(::umask(mask)) {}
  ~umask_set() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// A failed run (expect_diagnostic), not ended by a signal, and the
// directory as `before`.
void expect_failed(const workdir& dir, const std::map<std::string, std::string>& before,
                   const outcome& r, const std::vector<std::string>& fragments, int status = 1) {
  expect_diagnostic(r, fragments, status);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(listing(dir), before);
}

// A successful, silent run that wrote `want` and changed nothing else.
void expect_wrote(const workdir& dir, std::map<std::string, std::string> before, const outcome& r,
                  const std::string& want) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto after = listing(dir);
  EXPECT_TRUE(S_ISREG(mode_of(dir.path() + "/master.csv")));
  EXPECT_TRUE(dir.read("master.csv") == want) << "master.csv is not the expected master";
  before.erase("master.csv");
  after.erase("master.csv");
  EXPECT_EQ(after, before);
}

// The master that `run`, given as `arg`, makes; written in a directory of
// its own.
std::string master_of(const std::string& run, const std::string& arg = "r.csv") {
  workdir dir;
  dir.write(arg, run);
  return expect_success(dir, {arg});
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

bool is_temporary_name(const std::string& name) {
  return name.starts_with(".master.csv.") && name.ends_with(".tmp");
}

// ---- Limits: the file-size limit and a full disk ----

TEST(QuenlayFault, FileSizeLimitFailsTheWriteAtAnyPoint) {
  const std::string run = run_of(3000);
  const std::string want = master_of(run);
  const rlim_t size = want.size();
  ASSERT_GT(size, rlim_t{65537 * 2});
  // 4096 is tried in Quenlay_test.cpp; a limit of exactly the master's size
  // lets it through.
  const rlim_t limits[] = {0, 1, 4095, 4097, 65536, 65537, size / 2, size - 1, size};
  for (unnamed u : every_file_kind) {
    for (rlim_t limit : limits) {
      std::string row = std::string(name_of(u)) + ", limit " + std::to_string(limit);
      SCOPED_TRACE(row);
      run_options options = with(u);
      if (!available(options, row)) continue;
      options.file_size_limit = limit;
      workdir dir;
      dir.write("r.csv", run);
      dir.write("master.csv", old_master);
      auto before = listing(dir);
      outcome r = dir.run({"r.csv"}, options);
      if (limit >= size) {
        expect_wrote(dir, before, r, want);
      } else {
        expect_failed(dir, before, r, {"cannot write 'master.csv': ", std::strerror(EFBIG)});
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
  const std::string want = master_of(slurp(arg), arg);
  const std::size_t page = 4096;
  // How much room the disk has left for the new master.
  const std::size_t rooms[] = {0, page, 16 * page, want.size() / 2 / page * page,
                               want.size() / page * page};
  for (unnamed u : every_file_kind) {
    for (std::size_t room : rooms) {
      std::string row = std::string(name_of(u)) + ", room " + std::to_string(room);
      SCOPED_TRACE(row);
      run_options options = with(u);
      if (!available(options, row)) continue;
      workdir dir;
      small_disk disk(dir.path(), 512 << 10);
      if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
      dir.write("master.csv", old_master);
      ASSERT_GT(disk.free_bytes(), room + page);
      dir.write("filler", std::string(disk.free_bytes() - room, 'x'));
      ASSERT_EQ(disk.free_bytes(), room);
      auto before = listing(dir);
      expect_failed(dir, before, dir.run({arg}, options),
                    {"'master.csv': ", std::strerror(ENOSPC)});
      EXPECT_EQ(disk.free_bytes(), room);
    }
  }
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

// Killed at points spread over the write: master.csv is always the old or
// the complete new master, and nothing else is left, but for a kill between
// naming the finished file and its rename.
TEST(QuenlayFault, KillDuringTheWriteLeavesAWholeMasterAndNoFile) {
  const std::string& want = big_master();
  // How long the write takes here, from its first bytes.
  steady::duration write_time{};
  {
    workdir dir;
    dir.write("big.csv", big_run());
    auto launched = steady::now();
    child c = dir.start({"big.csv"});
    std::string fd = wait_for_output(c, dir, "big.csv", 1);
    auto started = steady::now();
    while (!fd.empty() && !c.ended() && !output_descriptor(c.pid(), dir, "big.csv").empty() &&
           steady::now() - started < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Missed, the write is guessed at half the run.
    write_time = !fd.empty() ? steady::now() - started : (steady::now() - launched) / 2;
    ASSERT_EQ(c.wait().status, 0);
    ASSERT_TRUE(dir.read("master.csv") == want);
  }
  workdir dir;
  dir.write("big.csv", big_run());
  int under_way = 0;
  const int kills = 20;
  const auto deadline = steady::now() + std::chrono::seconds(40);
  for (int i = 0; i < kills && steady::now() < deadline; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    dir.write("master.csv", old_master);
    auto before = listing(dir);
    child c = dir.start({"big.csv"});
    std::string fd = wait_for_output(c, dir, "big.csv", 1);
    // The last several land after the write.
    if (!fd.empty()) std::this_thread::sleep_for(write_time * i / (kills - 8));
    bool stopped = c.stop();
    // The descriptor's number may have gone to another file once the master
    // was closed (the sanitizers open some at exit): only the same file counts.
    bool same_file = stopped && !fd.empty() && output_descriptor(c.pid(), dir, "big.csv") == fd;
    off_t written = same_file ? written_to(fd) : -1;
    std::vector<std::string> names = new_names(dir, before);
    bool writing = written >= 0 && written < static_cast<off_t>(want.size());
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
    std::string master = dir.read("master.csv");
    EXPECT_TRUE(master == old_master || master == want)
        << "master.csv of " << master.size() << " bytes";
    if (writing) {
      EXPECT_EQ(master, old_master);
    }
    auto after = listing(dir);
    after.erase("master.csv");
    before.erase("master.csv");
    // Only a file that was named already when killed may stay.
    for (const std::string& name : names) {
      EXPECT_TRUE(is_temporary_name(name)) << name;
      if (after.erase(name) == 1) fs::remove(dir.path() + "/" + name);
    }
    EXPECT_EQ(after, before);
  }
  EXPECT_GE(under_way, 1) << "no kill landed during the write";
}

// ---- Targets that are not a plain master ----

TEST(QuenlayFault, MasterThatIsAnEmptyDirectoryStays) {
  // Quenlay_test.cpp has a directory with a file in it.
  const std::string run = run_of(3000);
  for (unnamed u : every_file_kind) {
    SCOPED_TRACE(name_of(u));
    run_options options = with(u);
    if (!available(options, name_of(u))) continue;
    workdir dir;
    dir.write("r.csv", run);
    fs::create_directory(dir.path() + "/master.csv");
    auto before = listing(dir);
    expect_failed(dir, before, dir.run({"r.csv"}, options),
                  {"cannot write 'master.csv': ", std::strerror(EISDIR)});
  }
}

// A link named master.csv is replaced by the new master, as rename() does,
// and what it pointed to is untouched. A hard link keeps the old content.
TEST(QuenlayFault, ReplacesALinkNamedMasterNotWhatItLinksTo) {
  umask_set mask(027);
  const std::string run = run_of(50);
  const std::string want = master_of(run);
  struct link_case {
    const char* name;
    const char* link;    // master.csv's target, or null for a hard link
    mode_t master_mode;  // the new master's bits
  };
  const link_case cases[] = {
      {"a symbolic link to a file", "kept.csv", 0640},
      {"a symbolic link to a file in a directory", "sub/kept.csv", 0640},
      {"a dangling symbolic link", "nowhere.csv", 0640},
      {"a symbolic link to a directory", "sub", 0640},
      {"a hard link", nullptr, 0600},
  };
  for (unnamed u : every_file_kind) {
    for (const link_case& c : cases) {
      std::string row = std::string(name_of(u)) + ", " + c.name;
      SCOPED_TRACE(row);
      run_options options = with(u);
      if (!available(options, row)) continue;
      workdir dir;
      dir.write("r.csv", run);
      dir.write("kept.csv", old_master);
      dir.write("sub/kept.csv", old_master);
      for (const char* kept : {"/kept.csv", "/sub/kept.csv"})
        ASSERT_EQ(::chmod((dir.path() + kept).c_str(), 0600), 0);
      const std::string master = dir.path() + "/master.csv";
      if (c.link != nullptr) {
        fs::create_symlink(c.link, master);
      } else {
        fs::create_hard_link(dir.path() + "/kept.csv", master);
      }
      auto before = listing(dir);
      expect_wrote(dir, before, dir.run({"r.csv"}, options), want);
      EXPECT_EQ(mode_of(master), S_IFREG | c.master_mode);
    }
  }
}

// The new master takes the replaced one's permission bits, as an edited file
// does; a master where there was none has those of any new file.
TEST(QuenlayFault, KeepsTheReplacedMastersMode) {
  umask_set mask(027);
  const std::string run = run_of(50);
  const std::string want = master_of(run);
  struct mode_case {
    bool exists;
    mode_t mode;  // the old master's, then the new one's
  };
  const mode_case cases[] = {{false, 0640}, {true, 0600}, {true, 0640}, {true, 0644},
                             {true, 0666},  {true, 0444}, {true, 0755}, {true, 04750},
                             {true, 02710}, {true, 0400}};
  for (unnamed u : every_file_kind) {
    for (const mode_case& c : cases) {
      std::ostringstream row;
      row << name_of(u) << ", " << (c.exists ? "old mode " : "no old master, mode ") << std::oct
          << c.mode;
      SCOPED_TRACE(row.str());
      run_options options = with(u);
      if (!available(options, row.str())) continue;
      workdir dir;
      dir.write("r.csv", run);
      const std::string master = dir.path() + "/master.csv";
      if (c.exists) {
        dir.write("master.csv", old_master);
        ASSERT_EQ(::chmod(master.c_str(), c.mode), 0);
      }
      auto before = listing(dir);
      expect_wrote(dir, before, dir.run({"r.csv"}, options), want);
      EXPECT_EQ(mode_of(master), S_IFREG | c.mode);
    }
  }
}

// Run as a user whom the directory's or the files' permissions stop.
TEST(QuenlayFault, FailsWherePermissionsForbid) {
  run_options unprivileged;
  unprivileged.unprivileged = true;
  if (!can_apply(unprivileged)) GTEST_SKIP() << "cannot run a child as another user here";
  const std::string run = run_of(50);
  const std::string later = stat_columns + "\n1,1,1,1,1,1\n";
  struct permission_case {
    const char* name;
    mode_t dir_mode;
    const char* unreadable;  // a file made mode 000, or null
    bool as_root_only;       // needs a master owned by another user
    std::vector<std::string> args;
    std::vector<std::string> fragments;
  };
  const permission_case cases[] = {
      {"an unwritable directory",
       0555,
       nullptr,
       false,
       {"r.csv"},
       {"cannot create 'master.csv': ", std::strerror(EACCES)}},
      {"a sticky directory and another user's master",
       01777,
       nullptr,
       true,
       {"r.csv"},
       {"cannot write 'master.csv': ", std::strerror(EPERM)}},
      {"an unreadable first run",
       0777,
       "r.csv",
       false,
       {"r.csv", "b.csv"},
       {"cannot open 'r.csv': ", std::strerror(EACCES)}},
      {"an unreadable later run",
       0777,
       "b.csv",
       false,
       {"r.csv", "b.csv"},
       {"cannot open 'b.csv': ", std::strerror(EACCES)}},
  };
  for (unnamed u : every_file_kind) {
    for (const permission_case& c : cases) {
      std::string row = std::string(name_of(u)) + ", " + c.name;
      SCOPED_TRACE(row);
      run_options options = with(u);
      options.unprivileged = true;
      if (!available(options, row)) continue;
      if (c.as_root_only && ::geteuid() != 0) continue;
      workdir dir;
      dir.write("r.csv", run);
      dir.write("b.csv", later);
      dir.write("master.csv", old_master);
      if (c.unreadable != nullptr) {
        ASSERT_EQ(::chmod((dir.path() + "/" + c.unreadable).c_str(), 0), 0);
      }
      ASSERT_EQ(::chmod(dir.path().c_str(), c.dir_mode), 0);
      auto before = listing(dir);
      expect_failed(dir, before, dir.run(c.args, options), c.fragments);
    }
  }
}

// ---- Runs that are no plain files ----

TEST(QuenlayFault, FailsOnRunsThatAreNoFiles) {
  // A directory as a later run is tried in Quenlay_test.cpp.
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
    // Mapped: the reader is about to parse it.
    bool mapped = false;
    const auto deadline = steady::now() + std::chrono::seconds(60);
    while (!mapped && !c.ended() && steady::now() < deadline) {
      std::istringstream maps(slurp("/proc/" + std::to_string(c.pid()) + "/maps"));
      for (std::string line; !mapped && std::getline(maps, line);)
        mapped = line.ends_with(" " + run);
      if (!mapped) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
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

}  // namespace
}  // namespace quenlay::test
