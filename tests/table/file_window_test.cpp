// A file read through a window that ends at a line's end: the windows
// that walk a file give back its bytes, opening fails as read_input does,
// and a file changed while open is told from one renamed over its path.
#include "table/file_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "support/e2e.h"
#include "support/file_times.h"
#include "table/input.h"

namespace quenlay {
namespace {

using test::workdir;

// HOME set to `home` while it lives.
class home_set {
 public:
  explicit home_set(const std::string& home) {
    // The value is copied before setenv runs, since the pointer from getenv may no longer be valid
    // after the variable changes.
    if (const char* saved = std::getenv("HOME"); saved != nullptr) saved_ = saved;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~home_set() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Not copyable: each copy would put HOME back when it ended, possibly while another guard still
  // needs its own value.
  home_set(const home_set&) = delete;
  home_set& operator=(const home_set&) = delete;

 private:
  // Empty when HOME was not set at all, which the destructor restores by unsetting it; a HOME set
  // to "" is kept as a value.
  std::optional<std::string> saved_;
};

// The failure that `open` meets, or "" when there is none.
template <typename Open>
std::string failure_of(Open open) {
  // Only the program's own error type is turned into a message. Any other exception passes through
  // and fails the test.
  try {
    open();
  } catch (const error& e) {
    return e.what();
  }
  return "";
}

// Each window starts where the one before it ended, so the joined windows equal the file only if
// no byte is skipped or given twice. Text with CR line ends alone has no '\n' to stop at, so it
// must come as one window that reaches the end.
TEST(FileWindow, WindowsEndAtLineEndsAndWalkTheFileWhole) {
  // With its "0," and newline this line takes 5003 bytes. A window that holds its start must hold
  // all of it, even when only 1, 7 or 64 bytes are asked for.
  std::string long_line(5000, 'x');
  const struct {
    const char* name;
    std::string text;
  } files[] = {
      {"LF", "ID,x\n0,1\n1,2\n2,3\n"},
      {"CR LF", "ID,x\r\n0,1\r\n1,\"a\r\nb\"\r\n"},
      {"no last line end", "ID,x\n0,1\n1,2"},
      {"blank lines", "ID,x\n\n\n0,1\n  \n"},
      {"CR only", "ID,x\r0,1\r1,2\r"},
      {"a line past any window", "ID,x\n0," + long_line + "\n1,2\n"},
      {"empty", ""},
  };
  workdir dir;
  for (const auto& f : files) {
    dir.write("r.csv", f.text);
    // 70000 is more than any of the texts holds, so there the first window must already be at the
    // end.
    for (std::size_t least : {1, 7, 64, 70000}) {
      SCOPED_TRACE(std::string(f.name) + ", at least " + std::to_string(least));
      file_window window(dir.path() + "/r.csv");
      EXPECT_EQ(window.file_size(), f.text.size());
      std::string walked;
      std::uint64_t at = 0;
      // The body runs before the test so that the empty file gets a window too: no bytes, and at
      // its end.
      do {
        window.move_to(at, least);
        std::string_view bytes = window.bytes();
        ASSERT_EQ(window.offset(), at);
        // Only the last window may be shorter than asked or lack a newline at its end.
        if (window.at_end()) {
          EXPECT_EQ(at + bytes.size(), f.text.size());
        } else {
          EXPECT_GE(bytes.size(), least);
          EXPECT_EQ(bytes.back(), '\n');
        }
        walked += bytes;
        at += bytes.size();
      } while (!window.at_end());
      EXPECT_EQ(walked, f.text);
    }
  }
}

// The moves go forward within the first window, ask for more at the same offset, go back, jump far
// ahead and return to the start. Offset 50 is the comma of "10,70", so a window may begin inside a
// line though it ends at a line's end. The text is 19301 bytes, so every move can be given its
// full size.
TEST(FileWindow, MovesBackAndWithinAndGrowsInPlace) {
  workdir dir;
  std::string text;
  for (int r = 0; r < 2000; ++r)
    text += std::to_string(r) + "," + std::to_string(r * 7) + "\n";
  dir.write("r.csv", text);
  file_window window(dir.path() + "/r.csv");
  // Each move a window of the file's bytes at its offset, whichever way it goes.
  const std::uint64_t moves[][2] = {{0, 100}, {50, 20}, {50, 3000}, {10, 5}, {9000, 64}, {0, 1}};
  for (const auto& move : moves) {
    SCOPED_TRACE(std::to_string(move[0]) + ", " + std::to_string(move[1]));
    window.move_to(move[0], move[1]);
    std::string_view bytes = window.bytes();
    EXPECT_GE(bytes.size(), move[1]);
    EXPECT_EQ(bytes, std::string_view(text).substr(move[0], bytes.size()));
    EXPECT_EQ(bytes.back(), '\n');
  }
  // A closed window reads as empty and at its end, so a loop that runs until at_end stops.
  window.close();
  EXPECT_TRUE(window.at_end());
  EXPECT_TRUE(window.bytes().empty());
}

TEST(FileWindow, OpeningFailsAsReadInputDoes) {
  workdir dir;
  ::mkdir((dir.path() + "/dir.csv").c_str(), 0700);
  // HOME points into the new directory, so "~/missing.csv" is certain not to exist. It must stay
  // set to the end of the test, where "~/r.csv" is opened.
  home_set home(dir.path());
  for (std::string path : {dir.path() + "/missing.csv", dir.path() + "/dir.csv",
                           std::string("~/missing.csv"), std::string("/dev/fd/999")}) {
    SCOPED_TRACE(path);
    std::string want = failure_of([&] {
      byte_buffer buffer;
      read_input(path, buffer);
    });
    // Without this, two openings that both succeed would compare equal as "".
    ASSERT_NE(want, "");
    EXPECT_EQ(failure_of([&] { file_window window(path); }), want);
  }
  // A path under "~" is opened expanded.
  dir.write("r.csv", "ID\n0\n");
  file_window window("~/r.csv");
  // One byte is the least asked for, not a limit: the window returned here holds all five bytes of
  // the file.
  window.move_to(0, 1);
  EXPECT_EQ(window.bytes(), "ID\n0\n");
}

// The soft limit of open files set to `limit` while it lives.
class open_files_limited {
 public:
  explicit open_files_limited(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Starts from the saved limits so that the hard limit stays as it was; lowering that too could
    // make it impossible to raise the soft one again.
    rlimit lower = saved_;
    lower.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~open_files_limited() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  open_files_limited(const open_files_limited&) = delete;
  open_files_limited& operator=(const open_files_limited&) = delete;

 private:
  rlimit saved_{};
};

// Every way of reading is tried with every edit. What counts is the file that was opened, not what
// its path names later: a rename over the path leaves the opened file's bytes alone. Linking
// changes the file's status time but not its content, so that time alone cannot decide.
TEST(FileIdentity, AFileChangedWhileOpenFailsAndOneRenamedOverItsPathDoesNot) {
  const std::string run = "ID,V\n0,0.25\n1,0.5\n";
  // Each edit, made once the file is open, and whether it counts as a change.
  const struct {
    const char* name;
    std::function<void(const workdir&, const std::string&)> edit;
    bool changed;
  } edits[] = {
      {"nothing", [](const workdir&, const std::string&) {}, false},
      {"rewritten in place at the same size",
       [&](const workdir&, const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // The header takes bytes 0 to 4 and "0," bytes 5 and 6, so offset 7 turns 0.25 into 0.75
         // and leaves the size the same.
         ASSERT_EQ(::pwrite(fd, "0.75", 4, 7), 4);
         ::close(fd);
       },
       true},
      {"longer",
       [](const workdir&, const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "2,1\n", 4), 4);
         ::close(fd);
       },
       true},
      {"shorter", [](const workdir&, const std::string& path) { ::truncate(path.c_str(), 5); },
       true},
      {"its times set",
       [](const workdir&, const std::string& path) {
         ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
       },
       true},
      {"renamed over",
       [&](const workdir& dir, const std::string& path) {
         dir.write("new.csv", "ID,V\n0,0.75\n");
         ASSERT_EQ(::rename((dir.path() + "/new.csv").c_str(), path.c_str()), 0);
       },
       false},
      {"linked",
       [](const workdir& dir, const std::string& path) {
         ::link(path.c_str(), (dir.path() + "/link.csv").c_str());
       },
       false},
  };
  // Each way of holding the file open, checked once the edit is made.
  const struct {
    const char* name;
    // Opens the file and returns the check to run after the edit. The returned function shares
    // ownership of the buffer or window, which keeps it alive between the two.
    std::function<std::function<void()>(const std::string&)> open;
  } readers[] = {
      {"mapped",
       [](const std::string& path) -> std::function<void()> {
         auto buffer = std::make_shared<byte_buffer>();
         read_input(path, *buffer);
         EXPECT_TRUE(buffer->mapped());
         return [buffer, path] { buffer->check_unchanged(path); };
       }},
      {"mapped where descriptors are scarce",
       [](const std::string& path) -> std::function<void()> {
         auto buffer = std::make_shared<byte_buffer>();
         {
           // The lower limit holds for the reading only and is lifted before the edit and the
           // check.
           open_files_limited few(64);
           read_input(path, *buffer);
         }
         return [buffer, path] { buffer->check_unchanged(path); };
       }},
      {"through a window",
       [](const std::string& path) -> std::function<void()> {
         auto window = std::make_shared<file_window>(path);
         window->move_to(0, 1);
         // Closing a window is what checks the file, so a change shows as an error thrown from
         // close.
         return [window] { window->close(); };
       }},
  };
  for (const auto& reader : readers) {
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(reader.name) + ", " + e.name);
      // A directory for each pair, since the edits rewrite, replace or link the file.
      workdir dir;
      dir.write("r.csv", run);
      const std::string path = dir.path() + "/r.csv";
      // Written an hour ago, so that an edit now shows in its times.
      test::age(path);
      // A fatal assertion inside a helper returns from the helper alone, so the test has to stop
      // itself.
      if (HasFatalFailure()) return;
      std::function<void()> check = reader.open(path);
      e.edit(dir, path);
      EXPECT_EQ(failure_of(check), e.changed ? path + ": the file changed while it was read" : "");
    }
  }
}

}  // namespace
}  // namespace quenlay
