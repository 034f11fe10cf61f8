// End-to-end: a master.csv that is a directory or a link, the mode a new
// master takes, and permissions that forbid the run.
#include <fcntl.h>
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

namespace quenlay::test {
namespace {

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

// A device or a named pipe given as the output is written into, as standard
// output is: renaming a file over it would replace the node itself. Reached
// through a link, so that a failing test cannot replace a system device.
TEST(QuenlayFault, WritesIntoADeviceOrAPipeRatherThanReplacingIt) {
  const std::string run = run_of(3000);
  const std::string want = master_of(run);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    workdir dir;
    dir.write("r.csv", run);
    const std::string out = dir.path() + "/out";
    fs::create_symlink("/dev/null", out);
    outcome r = dir.run({"-j", threads, "-o", "out", "r.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_symlink(out));
    EXPECT_TRUE(fs::is_character_file(out));

    fs::remove(out);
    fs::create_symlink("/dev/full", out);
    expect_diagnostic(dir.run({"-j", threads, "-o", "out", "r.csv"}),
                      {"cannot write to 'out': ", std::strerror(ENOSPC)});
    EXPECT_TRUE(fs::is_character_file(out));

    fs::remove(out);
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    std::string read_back;
    std::thread reader([&] {
      std::ifstream in(out, std::ios::binary);
      read_back.assign(std::istreambuf_iterator<char>(in), {});
    });
    r = dir.run({"-j", threads, "-o", "out", "r.csv"});
    // A reader still waiting for a writer is let go with an empty pipe.
    if (int fd = ::open(out.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_back, want);
    EXPECT_TRUE(fs::is_fifo(out));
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
  for (const std::string name : {"master.csv", "master.csv.gz"}) {
    for (unnamed u : every_file_kind) {
      for (const mode_case& c : cases) {
        std::ostringstream row;
        row << name << ", " << name_of(u) << ", "
            << (c.exists ? "old mode " : "no old master, mode ") << std::oct << c.mode;
        SCOPED_TRACE(row.str());
        run_options options = with(u);
        if (!available(options, row.str())) continue;
        workdir dir;
        dir.write("r.csv", run);
        const std::string master = dir.path() + "/" + name;
        if (c.exists) {
          dir.write(name, old_master);
          ASSERT_EQ(::chmod(master.c_str(), c.mode), 0);
        }
        auto before = listing(dir);
        expect_wrote(dir, before, dir.run(writing(name, {"r.csv"}), options), want, name);
        EXPECT_EQ(mode_of(master), S_IFREG | c.mode);
      }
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

}  // namespace
}  // namespace quenlay::test
