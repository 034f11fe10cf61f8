// libarchive's functions, from the library loaded when a compressed run is
// first read.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace quenlay {

// Loaded, not linked: linked to the program, libarchive and its dozen
// dependencies (libxml2 and ICU among them) would be loaded at every start,
// which makes a merge of two small runs take a third longer (bench/README.md).
struct archive_functions {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_zip) support_format_zip;
  decltype(&::archive_read_support_format_raw) support_format_raw;
  decltype(&::archive_read_support_filter_bzip2) support_filter_bzip2;
  decltype(&::archive_read_support_filter_xz) support_filter_xz;
  decltype(&::archive_read_open_fd) open_fd;
  decltype(&::archive_read_next_header) next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_errno) error_number;
  decltype(&::archive_filter_count) filter_count;
  decltype(&::archive_filter_code) filter_code;
  decltype(&::archive_filter_bytes) filter_bytes;
  decltype(&::archive_entry_filetype) entry_filetype;
};

// The functions of QUENLAY_LIBARCHIVE, loaded at the first call. If it cannot
// be loaded, or lacks any of them, each call fails for the run `path`:
// "cannot decompress: cannot load NAME (why)".
const archive_functions& archive_library(const std::string& path);

}  // namespace quenlay
