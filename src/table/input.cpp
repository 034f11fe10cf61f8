#include "table/input.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "table/decompress.h"
#include "table/descriptor.h"
#include "table/records.h"

namespace quenlay {

namespace {

// The home directory in the user database of the user `name`, or of the
// real user when `name` is empty; nothing when there is none. Reentrant,
// since runs are opened on several threads at once.
std::optional<std::string> home_of(const std::string& name) {
  std::vector<char> room(1024);
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    int failed = name.empty()
                     ? ::getpwuid_r(::getuid(), &entry, room.data(), room.size(), &found)
                     : ::getpwnam_r(name.c_str(), &entry, room.data(), room.size(), &found);
    if (failed == ERANGE && room.size() < (std::size_t{1} << 20)) {
      room.resize(room.size() * 2);
      continue;
    }
    if (failed != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

}  // namespace

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::size_t slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  if (user.empty()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home + rest;
  }
  std::optional<std::string> home = home_of(user);
  if (!home) return path;
  return *home + rest;
}

bool is_compressed(const std::string& path) {
  return packing_of(path) != packing::none;
}

namespace {

// "-" is standard input, through a descriptor of its own to close.
file_descriptor open_for_reading(const std::string& real_path, const std::string& path) {
  int fd = path == "-" ? ::fcntl(0, F_DUPFD_CLOEXEC, 0)
                       : ::open(real_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_system("cannot open", path, errno);
  file_descriptor file(fd);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    throw error::system("cannot read", path, EISDIR);
  }
  return file;
}

void read_plain(const std::string& real_path, const std::string& path, byte_buffer& into,
                bool populate, std::size_t read_below) {
  file_descriptor file = open_for_reading(real_path, path);
  struct stat st;
  std::size_t size = 0;
  std::optional<file_identity> opened;
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    size = static_cast<std::size_t>(st.st_size);
    opened = identity_of(st);
  }
  // Standard input is read from where it stands, which a mapping would not.
  bool at_start = path != "-" || ::lseek(file.get(), 0, SEEK_CUR) == 0;
  if (size >= std::max<std::size_t>(read_below, 1) && at_start &&
      into.map(file.get(), size, populate)) {
    // Named for the caller, which reads it next; clear() takes the name back.
    into.make_current(path.c_str());
    return;
  }
  // A regular file takes one read; a pipe or a growing file takes more.
  into.fill(size, [&](char* to, std::size_t room) -> std::size_t {
    return read_some(file.get(), to, room, path);
  });
  // Read whole, a regular file's bytes are copies: it is checked once, here.
  if (opened) {
    std::optional<file_identity> now = identity_of(file.get());
    if (now && now->changed_since(*opened)) fail_changed(path);
  }
}

}  // namespace

void read_input(const std::string& path, byte_buffer& into, bool populate, std::size_t spill_from,
                std::size_t read_below) {
  into.clear();
  if (!populate) into.spill_beyond(spill_from, path);
  std::string real_path = expand_home(path);
  packing kind = packing_of(path);
  if (kind == packing::none) {
    read_plain(real_path, path, into, populate, read_below);
  } else {
    file_descriptor file = open_for_reading(real_path, path);
    decompress(file.get(), kind, path, into);
  }
  into.seal();
}

}  // namespace quenlay
