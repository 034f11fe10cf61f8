// The master file's text of a real: the shortest digits that read back to
// it, laid out positional or scientific.
#pragma once

#include <cstddef>

namespace quenlay {

// Room that format_real needs at its output: its longest text is 24 bytes,
// but it writes digits in fixed-size moves that may reach a little further.
inline constexpr std::size_t max_real_chars = 48;

// Writes `value` in the master file's real form: the shortest digits that
// read back to it, positional from 1e-4 up to below 1e16 ("2.0", "0.0001"),
// scientific otherwise ("1e-05", "1.5e+16"); "inf", "-inf". Returns the end.
// NaN (a missing cell) writes nothing.
char* format_real(char* out, double value);

}  // namespace quenlay
