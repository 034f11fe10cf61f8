// What a plain run's two ends tell of its length, read from a few KiB at
// each end of the file: a hint that only chooses how the master is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlay {

class run_bytes;

// The rows of a run of `file_size` bytes if its "ID" field numbers them from
// 0, as its last line tells; `head` and `tail` are the file's first and last
// bytes. Nothing where they cannot tell: a header or last line longer than
// they are, a last line of other fields than the header's, an ID that is
// not a row number.
std::optional<std::uint64_t> rows_by_last_id(std::string_view head, std::string_view tail,
                                             std::uint64_t file_size);

// Whether the last lines of the runs that are plain files suggest that a
// run's length differs from the first run's; false where they cannot tell.
bool run_ends_differ(const std::vector<std::string>& files, const run_bytes& bytes);

}  // namespace quenlay
