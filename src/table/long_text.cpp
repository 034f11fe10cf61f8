#include "table/long_text.h"

#include <stdexcept>

#include "merge.h"
#include "table/block_writer.h"
#include "table/writer.h"

namespace quenlay {

using text_detail::block_writer;

namespace {

// The plan's indexes of a run's six statistics, in the long table's order
// of them, in a master of `runs` runs whose `columns` columns end with the
// runs' kept counts: each block's column i is run i's.
std::vector<std::size_t> statistic_sources(std::size_t columns, std::size_t runs) {
  // Columns, the key not among them: the counts and a separator, the blocks
  // Mean (Beta * BL) NZ, Mean Non 1 Scalar, Z (Beta * BL), Z Scalar each
  // followed by a separator, the first run's own, then the two kept counts.
  if (columns < master_columns(1, runs) - 1 + 2 * runs) {
    throw std::logic_error("a long table's master lacks its runs' counts");
  }
  std::size_t beta_non0 = 3, node_non1 = 4 + runs, beta_z = 5 + 2 * runs, node_z = 6 + 3 * runs;
  std::size_t sig_beta = columns - 2 * runs, sig_node = columns - runs;
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < runs; ++i) {
    for (std::size_t first : {sig_beta, sig_node, beta_z, node_z, beta_non0, node_non1})
      picked.push_back(1 + first + i);  // the plan's first source is the key
  }
  return picked;
}

char* write_long_header(block_writer& w, char* out, const table& t) {
  out = w.text(out, t.key()->name);
  out = w.room(out, 4);
  std::memcpy(out, ",Run", 4);
  out += 4;
  for (const std::string& name : statistic_names()) {
    out = w.room(out, 1);
    *out++ = ',';
    out = w.text(out, name);
  }
  out = w.room(out, 1);
  *out++ = '\n';
  return out;
}

}  // namespace

void format_long_rows(const table& t, const std::vector<cell_source>& plan,
                      const std::vector<std::string>& runs, std::size_t first_row,
                      std::size_t last_row, std::size_t block, const text_sink& flush, bool consume,
                      bool header) {
  block_writer w(block, flush);
  char* out = w.begin();
  if (header) out = write_long_header(w, out, t);
  const std::size_t n = runs.size();
  std::vector<std::size_t> picked = statistic_sources(t.columns().size(), n);
  // The key and each run's statistics, read a tile at a time as the
  // master's rows are; every column's memory goes back as the rows go out.
  std::vector<cell_source> sources{plan[0]};
  for (std::size_t p : picked)
    sources.push_back(plan[p]);
  std::vector<cell_source> all = plan;
  // Each run's name as a field, quoted as the writer quotes any.
  std::vector<std::string> run_fields(n);
  for (std::size_t i = 0; i < n; ++i)
    append_field(run_fields[i], runs[i]);
  constexpr std::size_t stats = 6;
  std::vector<std::uint64_t> tile(sources.size() * tile_rows);
  std::size_t given_at_flush = 0;
  for (std::size_t first = first_row; first < last_row; first += tile_rows) {
    std::size_t rows = std::min(tile_rows, last_row - first);
    for (std::size_t c = 0; c < sources.size(); ++c)
      sources[c].load(tile.data() + c * tile_rows, first, rows);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint64_t* words = tile.data() + r;
      std::size_t row = first + r;
      for (std::size_t i = 0; i < n; ++i) {
        // The key is formed once a line: a text key makes its own room.
        out = text_detail::write_cell(w, w.room(out, max_real_chars), sources[0], words[0], row);
        const std::string& field = run_fields[i];
        out = w.room(out, field.size() + 2);
        *out++ = ',';
        std::memcpy(out, field.data(), field.size());
        out += field.size();
        *out++ = ',';
        std::size_t c = 1 + i * stats;
        out = text_detail::write_cell(w, w.room(out, max_real_chars), sources[c],
                                      words[c * tile_rows], row);
        for (std::size_t s = 1; s < stats; ++s) {
          out = w.room(out, 1 + max_real_chars);
          *out++ = ',';
          out = text_detail::write_cell(w, out, sources[c + s], words[(c + s) * tile_rows], row);
        }
        out = w.room(out, 1);
        *out++ = '\n';
      }
    }
    if (consume && w.flushes() != given_at_flush) {
      given_at_flush = w.flushes();
      for (cell_source& source : all)
        source.give_back(first + rows);
    }
  }
  w.finish(out);
}

namespace {

// The sources of the cells of a long line, once each time a master row's
// lines hold them: the key on every line, each statistic on its run's.
std::vector<cell_source> written_sources(const table& t, const std::vector<cell_source>& plan,
                                         std::size_t runs) {
  std::vector<cell_source> written(runs, plan[0]);
  for (std::size_t p : statistic_sources(t.columns().size(), runs))
    written.push_back(plan[p]);
  return written;
}

// The bytes of each master row's run fields, quoted, each with its comma.
std::uint64_t run_field_bound(const std::vector<std::string>& runs) {
  std::uint64_t bytes = 0;
  for (const std::string& run : runs)
    bytes += 2 * run.size() + 3;
  return bytes;
}

}  // namespace

text_chunks long_chunks_of_text(const table& t, const std::vector<cell_source>& plan,
                                const std::vector<std::string>& runs, std::size_t target) {
  rows_former form = [&](std::size_t first, std::size_t last, std::size_t block,
                         const text_sink& flush, bool consume, bool header) {
    format_long_rows(t, plan, runs, first, last, block, flush, consume, header);
  };
  return chunks_of_text(t.rows(), form, written_sources(t, plan, runs.size()), target);
}

std::uint64_t long_text_bound(const table& t, const std::vector<cell_source>& plan,
                              const std::vector<std::string>& runs) {
  return text_bound(t.rows(), written_sources(t, plan, runs.size())) +
         t.rows() * run_field_bound(runs);
}

std::uint64_t long_text_bound(std::uint64_t run_bytes, std::uint64_t first_run_bytes,
                              std::uint64_t rows, const std::vector<std::string>& runs) {
  // Each statistic cell is a run's cell written once, as in the master; the
  // key is the first run's, written on every line, quoted at worst.
  const std::uint64_t n = runs.size();
  return 8 * run_bytes + n * (2 * first_run_bytes + 3 * rows) +
         rows * (run_field_bound(runs) + 50 * n);
}

void form_piece_as(output_form form, const table& piece, const std::vector<std::string>& runs,
                   bool header, std::string& text, std::size_t block) {
  if (form == output_form::master) return form_piece(piece, header, text, block);
  auto append = [&text](std::string_view part) { text.append(part); };
  format_long_rows(piece, sources_of(piece, false), runs, 0, piece.rows(), block, append, false,
                   header);
}

}  // namespace quenlay
