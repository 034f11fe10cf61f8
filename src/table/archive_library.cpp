/*
 * Loads libarchive at run time and hands out its functions as one table. The loader notes the
 * first failure as text instead of throwing, and archive_library turns that text into an error
 * naming the run that asked.
 */
#include "table/archive_library.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "error.h"

namespace quenlay {

namespace {

// The functions, or why the library could not be loaded.
struct loaded_archive_library {
  archive_functions functions;
  std::string failure;
};

loaded_archive_library load_archive_library() {
  loaded_archive_library loaded;
  // The handle is not closed, since the pointers bound below are used until the program ends.
  void* library = ::dlopen(QUENLAY_LIBARCHIVE, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    loaded.failure = why != nullptr ? why : "not found";
    return loaded;
  }
  auto bind = [&](auto& function, const char* name) {
    void* symbol = ::dlsym(library, name);
    // dlsym gives an object pointer, which C++ need not convert to a function pointer. Its bytes
    // are copied instead, so both must have one size.
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    if (symbol == nullptr && loaded.failure.empty()) loaded.failure = std::string("no ") + name;
  };
  archive_functions& f = loaded.functions;
  bind(f.read_new, "archive_read_new");
  bind(f.read_free, "archive_read_free");
  bind(f.support_format_zip, "archive_read_support_format_zip");
  bind(f.support_format_raw, "archive_read_support_format_raw");
  bind(f.support_filter_bzip2, "archive_read_support_filter_bzip2");
  bind(f.support_filter_xz, "archive_read_support_filter_xz");
  bind(f.open_fd, "archive_read_open_fd");
  bind(f.next_header, "archive_read_next_header");
  bind(f.read_data, "archive_read_data");
  bind(f.error_string, "archive_error_string");
  bind(f.error_number, "archive_errno");
  bind(f.filter_count, "archive_filter_count");
  bind(f.filter_code, "archive_filter_code");
  bind(f.filter_bytes, "archive_filter_bytes");
  bind(f.entry_filetype, "archive_entry_filetype");
  return loaded;
}

}  // namespace

// Loaded once; a library that lacks any function is not used at all.
const archive_functions& archive_library(const std::string& path) {
  // Threads that ask at the same time wait for one load. A failure is kept as well, so later runs
  // get the same reason without another attempt.
  static const loaded_archive_library loaded = load_archive_library();
  if (!loaded.failure.empty()) {
    throw error::in_file(path, std::string("cannot decompress: cannot load ") + QUENLAY_LIBARCHIVE +
                                   " (" + loaded.failure + ")");
  }
  return loaded.functions;
}

}  // namespace quenlay
