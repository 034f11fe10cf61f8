// What the end-to-end tests of a failing write share: runs to merge, the
// unnamed-file settings, and the directory's state that a failure leaves.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/unpacked.h"

namespace fs = std::filesystem;

namespace quenlay::test {

using unnamed = run_options::unnamed_files;
using steady = std::chrono::steady_clock;

const std::string old_master = "ID,old\n0,kept\n";

// A first run of `rows` rows, about 40 bytes each and `text` bytes more in
// their text column.
inline std::string run_of(int rows, std::size_t text = 0) {
  std::string s = run_header + ",V\n";
  const std::string pad = "text number " + std::string(text, 'x');
  s.reserve(s.size() + static_cast<std::size_t>(rows) * (48 + pad.size()));
  for (int i = 0; i < rows; ++i) {
    std::string n = std::to_string(i);
    s += n + "," + std::to_string(i % 2) + ",1," + n + ".5,0.25,1.5,2," + pad + n + "\n";
  }
  return s;
}

inline const char* name_of(unnamed u) {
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

inline run_options with(unnamed u) {
  run_options options;
  options.unnamed = u;
  return options;
}

// Whether `options` can be had here; a table row that needs what cannot be
// had is left out, and said so.
inline bool available(const run_options& options, const std::string& row) {
  if (can_apply(options)) return true;
  std::cout << "[ SKIPPED  ] " << row << ": not permitted here\n";
  return false;
}

inline std::string slurp(const fs::path& p) {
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
inline std::map<std::string, std::string> listing(const workdir& dir) {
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

inline mode_t mode_of(const std::string& path) {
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
inline void expect_failed(const workdir& dir, const std::map<std::string, std::string>& before,
                          const outcome& r, const std::vector<std::string>& fragments,
                          int status = 1) {
  expect_diagnostic(r, fragments, status);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(listing(dir), before);
}

// The arguments that merge `runs` into `master`: the plain master by its
// usual name, any other named.
inline std::vector<std::string> writing(const std::string& master, std::vector<std::string> runs) {
  if (master != "master.csv") runs.insert(runs.begin(), {"-o", master});
  return runs;
}

// A successful, silent run that wrote `master`, decompressing to `want`
// where its name says it is compressed, and changed nothing else.
inline void expect_wrote(const workdir& dir, std::map<std::string, std::string> before,
                         const outcome& r, const std::string& want,
                         const std::string& master = "master.csv") {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto after = listing(dir);
  EXPECT_TRUE(S_ISREG(mode_of(dir.path() + "/" + master)));
  EXPECT_TRUE(unpacked(master, dir.read(master)) == want)
      << master << " is not the expected master";
  before.erase(master);
  after.erase(master);
  EXPECT_EQ(after, before);
}

// The master that `run`, given as `arg`, makes; written in a directory of
// its own.
inline std::string master_of(const std::string& run, const std::string& arg = "r.csv") {
  workdir dir;
  dir.write(arg, run);
  return expect_success(dir, {arg});
}

}  // namespace quenlay::test
