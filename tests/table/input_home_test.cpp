// A run's path under "~": the home it expands to, and read_input opening it.
#include "table/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "support/e2e.h"
#include "support/gzip_zeros.h"
#include "table/input_cases.h"

namespace quenlay {
namespace {

using test::gzip_of_zeros;
using test::pipe_source;
using test::shell;
using test::workdir;

using test::expect_read_failure;
using test::large_text;
using test::packer;
using test::packers;
using test::read_bytes;
using test::read_result;
using test::result;
using test::small_text;

// HOME set for the test's duration and restored after it.
class ExpandHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may stop being valid once a test calls
    // setenv or unsetenv.
    if (home != nullptr) saved_ = home;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all, which TearDown restores by unsetting it; a HOME set to ""
  // is held as an empty string and put back as such.
  std::optional<std::string> saved_;
};

TEST_F(ExpandHome, ReplacesALeadingTildeOnly) {
  ::setenv("HOME", "/home/tester", 1);
  const passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  // Copied, since the entry is static storage that a later account lookup may overwrite.
  const std::string root_home = root->pw_dir;
  // A tilde counts only as the first character, so " ~/x" and "a/~/b" stay as they are, and so
  // does a name that no account has.
  struct {
    std::string in;
    std::string out;
  } const cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester/"},
      {"~/x", "/home/tester/x"},
      {"~/runs/r1.csv.gz", "/home/tester/runs/r1.csv.gz"},
      {"~root", root_home},
      {"~root/x", root_home + "/x"},
      {"~nosuchuser123", "~nosuchuser123"},
      {"~nosuchuser123/x", "~nosuchuser123/x"},
      {"a/~/b", "a/~/b"},
      {"./~/x", "./~/x"},
      {" ~/x", " ~/x"},
      {"x~", "x~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expand_home(c.in), c.out);
  }
}

TEST_F(ExpandHome, WithoutHomeUsesTheAccountsHome) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string mine = me->pw_dir;
  ::unsetenv("HOME");
  EXPECT_EQ(expand_home("~/x"), mine + "/x");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset: taken literally it would give "/x".
  EXPECT_EQ(expand_home("~/x"), mine + "/x");
}

// Runs are opened on several threads at once: two users' homes looked up
// together each give their own.
TEST_F(ExpandHome, IsTheSameOnManyThreadsAtOnce) {
  // getpwnam's entry is overwritten by the next call: each home is copied.
  std::string want[2];
  for (int k = 0; k < 2; ++k) {
    const passwd* account = ::getpwnam(k == 0 ? "root" : "daemon");
    if (account == nullptr) GTEST_SKIP() << "no root or daemon account";
    want[k] = std::string(account->pw_dir) + "/x";
  }
  // With equal homes a mix-up between the two lookups would not show.
  if (want[0] == want[1]) GTEST_SKIP() << "root and daemon share a home";
  std::atomic<int> wrong{0};
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so the count read
    // below is final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          // Neighbouring threads start on different accounts and then alternate: thread 0 asks for
          // root, daemon, root, while thread 1 asks for daemon, root, daemon.
          int k = (t + i) % 2;
          if (expand_home(k == 0 ? "~root/x" : "~daemon/x") != want[k]) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ExpandHome, ReadInputOpensTheExpandedPathAndReportsItAsTyped) {
  workdir home;
  ::setenv("HOME", home.path().c_str(), 1);
  home.write("runs/r1.csv", small_text);
  shell(home, "gzip -n -c runs/r1.csv > runs/r1.csv.gz");
  EXPECT_EQ(read_bytes("~/runs/r1.csv"), small_text);
  EXPECT_EQ(read_bytes("~/runs/r1.csv.gz"), small_text);

  // Copied, as a later strerror call may reuse its buffer.
  std::string no_such = std::strerror(ENOENT);
  // The quote directly before the tilde makes the fragment match only the path as typed, not its
  // expanded form.
  expect_read_failure("~/runs/missing.csv", {"cannot open '~/runs/missing.csv': " + no_such});
  expect_read_failure("~/runs/missing.csv.gz", {"cannot open '~/runs/missing.csv.gz': " + no_such});
  // An unknown user's path keeps its tilde, so it is opened as a relative path, which does not
  // exist.
  expect_read_failure("~nosuchuser123/r1.csv", {"cannot open '~nosuchuser123/r1.csv': " + no_such});
}

}  // namespace
}  // namespace quenlay
