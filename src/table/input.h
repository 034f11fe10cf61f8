// Getting a run file's bytes: plain, from a pipe, or decompressed.
#pragma once

#include <string>

namespace quenlay {

// A leading "~" or "~user" replaced by that home directory; anything else,
// and an unknown user, as typed.
std::string expand_home(const std::string& path);

// The whole content of the file that `path` names, read once from start to
// end (so a pipe serves). Endings ".gz", ".bz2", ".xz" and ".zip" (any case)
// are decompressed; a zip must hold exactly one file. Diagnostics give the
// path as typed.
std::string read_input(const std::string& path);

}  // namespace quenlay
