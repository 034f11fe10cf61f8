// Getting a run file's bytes: plain, from a pipe, or decompressed.
#pragma once

#include <cstddef>
#include <string>

#include "table/byte_buffer.h"

namespace quenlay {

// A leading "~" or "~user" replaced by that home directory; anything else,
// and an unknown user, as typed.
std::string expand_home(const std::string& path);

// Whether read_input decompresses the file that `path` names, by its ending.
bool is_compressed(const std::string& path);

// The whole content of the file that `path` names, read once from start to
// end (so a pipe serves), into `into` (cleared first); "-" is standard
// input. Endings ".gz", ".bz2", ".xz" and ".zip" (any case) are
// decompressed; a zip must hold exactly one file. Diagnostics give the path as typed. Running out
// of memory, whether here or in a decompressor, is std::bad_alloc, which the caller names. With
// `populate` false, a mapped file's pages are read only as they are touched (byte_buffer::map), and
// bytes that cannot be mapped (a pipe, a compressed run) go to an unnamed temporary file once
// large, so that bytes kept for a second reading cost memory only for the pages being read.
// `spill_from` is the size from which they do. A regular file smaller than
// `read_below` is read rather than mapped: with threads sharing the address
// space, mapping and unmapping a small file costs more than reading it.
inline constexpr std::size_t spilled_from = std::size_t{64} << 20;
void read_input(const std::string& path, byte_buffer& into, bool populate = true,
                std::size_t spill_from = spilled_from, std::size_t read_below = 0);

}  // namespace quenlay
