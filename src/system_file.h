// Small files of the system's, under /proc and /sys, read for what they
// tell about the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlay {

// The words of the file at `path`, split at blanks and line ends; none if
// it cannot be read. Read with plain calls: a file stream would set up the
// C++ library's locales, a tenth of a small merge's time.
std::vector<std::string> words_of_system_file(const char* path);

// `word` as a whole number of decimal digits; nothing when it is not one or
// passes the 64-bit range.
std::optional<std::uint64_t> whole_number(std::string_view word);

}  // namespace quenlay
