// Decompressing a run file, chosen by its ending: gzip through zlib, which
// checks every member; zstd through libzstd; bzip2, xz and zip through
// libarchive, loaded when first needed.
#pragma once

#include <string>

#include "table/byte_buffer.h"

namespace quenlay {

enum class packing { none, gzip, bzip2, xz, zip, zstd };

// What the ending of `path` (".gz", ".bz2", ".xz", ".zip" or ".zst", any case) says
// the file is packed in; none for any other.
packing packing_of(const std::string& path);

// Appends the decompressed bytes of the open file `fd`, packed as `kind`
// (not none), to `into`; a zip must hold exactly one file. Failures name
// `path`; running out of memory, here or in a decompressor, is
// std::bad_alloc.
void decompress(int fd, packing kind, const std::string& path, byte_buffer& into);

}  // namespace quenlay
