// The long table of a master: one row per master row and run, with the run's
// argument and its six statistics, each cell written as the master writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "table/table.h"
#include "table/table_text.h"

namespace quenlay {

// What a merge writes of the master it assembles: the master itself, or its
// long table.
enum class output_form : std::uint8_t { master, long_table };

// Forms the long text of rows [first_row, last_row) of `t`, a master of the
// runs `runs` assembled with their counts kept (assemble's keep_run_counts),
// as format_rows forms the master's: each master row gives a line per run,
// in run order. `plan` is sources_of(t).
void format_long_rows(const table& t, const std::vector<cell_source>& plan,
                      const std::vector<std::string>& runs, std::size_t first_row,
                      std::size_t last_row, std::size_t block, const text_sink& flush, bool consume,
                      bool header);

// The long text of the rows of `t`, as format_long_rows forms it, cut into
// chunks of about `target` bytes as chunks_of_text cuts the master's.
text_chunks long_chunks_of_text(const table& t, const std::vector<cell_source>& plan,
                                const std::vector<std::string>& runs, std::size_t target);

// The most bytes that the long text of the rows of `t` can take, header
// aside.
std::uint64_t long_text_bound(const table& t, const std::vector<cell_source>& plan,
                              const std::vector<std::string>& runs);

// The most bytes that the long text of a master of `rows` rows can take,
// from its runs' bytes and the first run's, as master_text_bound bounds the
// master's.
std::uint64_t long_text_bound(std::uint64_t run_bytes, std::uint64_t first_run_bytes,
                              std::uint64_t rows, const std::vector<std::string>& runs);

// Appends the text of a piece of the master in the form `form`, as
// form_piece appends the master's.
void form_piece_as(output_form form, const table& piece, const std::vector<std::string>& runs,
                   bool header, std::string& text, std::size_t block = 1 << 16);

// The columns of the long table.
inline constexpr std::size_t long_columns = 8;

}  // namespace quenlay
