#include "pipeline.h"
#include <algorithm>
#include <limits>
#include <new>
#include <optional>

#include "error.h"
#include "merge.h"
#include "progress.h"
#include "run_facts.h"
#include "table/piece_source.h"
#include "threads.h"

namespace quenlay {

master_stream::master_stream(const std::vector<std::string>& files, std::size_t threads,
                             run_bytes& bytes, progress& shown, output_form form)
    : files_(files),
      form_(form),
      n_(files.size()),
      threads_(threads),
      bytes_(bytes),
      shown_(shown),
      facts_(files.size()),
      sources_(files.size()) {}

master_stream::~master_stream() = default;

std::vector<std::string> master_stream::warnings() const {
  return run_warnings(files_, facts_);
}

master_report master_stream::report() const {
  master_report written;
  written.warnings = told_ ? *told_ : warnings();
  written.rows = facts_[0].survey.rows;
  written.columns = master_columns(sources_[0]->empty_piece().columns().size(), n_);
  written.bytes = out_ ? out_->bytes_written() : 0;
  return written;
}

piece_writer& master_stream::out() {
  if (!out_) {
    // Only a first pass learns every fact before the first piece.
    if (gate_ != nullptr && gate_->before_first_byte && how_.kinds != kinds_from::first_piece)
      pass_gate();
    out_ = (*make_writer_)();
  }
  return *out_;
}

void master_stream::pass_gate() {
  if (gate_ == nullptr || told_) return;
  told_ = warnings();
  if (gate_->check) gate_->check(*told_);
}

std::size_t master_stream::rows_in_form(std::size_t piece_rows) const {
  if (form_ != output_form::long_table) return piece_rows;
  // The long form's pieces keep each run's two counts besides the master's
  // columns, of which the first run's own are not yet known in one pass:
  // counted as one, the pieces are the smaller.
  std::uint64_t columns = master_columns(1, n_);
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(piece_rows * columns / (columns + 2 * n_), 1));
}

void master_stream::rehearse() const {
  piece_assembly master(files_, form_ == output_form::long_table);
  for (std::size_t i = 0; i < n_; ++i)
    master.take(i, sources_[i]->empty_piece());
  std::move(master).finish();
}

void master_stream::fail_in_order(std::size_t failed, std::exception_ptr failure) {
  for (std::size_t j = 0; j < failed; ++j) {
    byte_buffer& buffer = bytes_.of(j, false);
    reading_file named(buffer, files_[j].c_str());
    survey_table(buffer.view(), files_[j], run_columns(j), nullptr, &buffer, false);
    if (bytes_.read_through_window(j)) bytes_.drop(j);
  }
  std::rethrow_exception(failure);
}

piece_outcome master_stream::read_piece(std::size_t i, std::size_t first, std::size_t rows,
                                        table& piece) {
  try {
    return sources_[i]->read(first, rows, piece);
  } catch (const std::bad_alloc&) {
    fail_out_of_memory(files_[i]);
  } catch (const error& e) {
    // A run that fails to read may be one that changed under the reading.
    if (!e.is_out_of_memory()) sources_[i]->check_unchanged();
    throw;
  }
}

bool master_stream::learn_in_order(const std::function<void(std::size_t)>& learn) {
  auto read = [&](std::size_t i) {
    try {
      learn(i);
    } catch (const error& e) {
      // A run that fails to read may be one that changed under the reading.
      if (!e.is_out_of_memory()) bytes_.check_unchanged(i);
      throw;
    }
    return facts_[i].bytes;
  };
  auto then = [&](std::size_t i) { return !why_not_streamed(facts_[i], i, facts_[0]); };
  return read_runs_in_order(n_, threads_, shown_, read, then);
}

void master_stream::count(std::size_t i) {
  byte_buffer& buffer = bytes_.of(i, false);
  reading_file named(buffer, files_[i].c_str());
  run_facts& facts = facts_[i];
  facts.bytes = buffer.view().size();
  // A large run is counted in ranges on its share of the threads.
  facts.survey = count_rows(buffer.view(), files_[i], run_columns(i), &facts.ids, &buffer,
                            (threads_ + n_ - 1) / n_, range_bytes_);
  keep_only_id_name(facts.survey);
  facts.complete = true;
  facts.labelled = facts.survey.label_fields != 0;
  if (facts.survey.rows != 0 && !facts.labelled) {
    if (i == 0 && first_rows_kinds_) {
      // The first rows were typed already, to rule the stream out.
      facts.survey.kinds = std::move(*first_rows_kinds_);
    } else {
      piece_source first(buffer.view(), files_[i], run_columns(i));
      table rows;
      if (first.read(0, rows_guessed_from(first.first_row_cost()), rows) == piece_outcome::read)
        facts.survey.kinds = first.kinds();
    }
  }
  if (i == 0) first_rows_kinds_.reset();
  bytes_.check_unchanged(i);
  buffer.give_back_all();
  if (bytes_.read_through_window(i)) bytes_.drop(i);
}

void master_stream::survey(std::size_t i) {
  byte_buffer& buffer = bytes_.of(i, false);
  reading_file named(buffer, files_[i].c_str());
  run_facts& facts = facts_[i];
  facts.bytes = buffer.view().size();
  if (facts.bytes < read_whole_below) {
    try {
      facts.whole = std::make_shared<table>(parse_table(buffer.view(), files_[i], run_columns(i),
                                                        require_one_label_field, &facts.ids));
    } catch (const std::bad_alloc&) {
      fail_out_of_memory(files_[i]);
    }
    facts.survey.rows = facts.whole->rows();
    facts.labelled = facts.whole->labels() != nullptr;
  } else {
    facts.survey = survey_table(buffer.view(), files_[i], run_columns(i), &facts.ids, &buffer);
    keep_only_id_name(facts.survey);
    facts.labelled = facts.survey.label_fields != 0;
  }
  facts.complete = true;
  bytes_.check_unchanged(i);
  // A file read whole can be mapped again should the master have to be
  // built in memory after all; bytes that cannot are kept.
  if ((facts.whole || bytes_.read_through_window(i)) && buffer.mapped()) bytes_.drop(i);
}

// The first run's first rows, where they show at once that the master cannot
// stream. A pipe's are not waited for, since the runs are read beside one
// another; a failure is the counting pass's to report, in order.
bool master_stream::first_rows_rule_out() {
  if (!bytes_.can_read_again(0)) return false;
  try {
    byte_buffer& buffer = bytes_.of(0, false);
    reading_file named(buffer, files_[0].c_str());
    run_facts facts;
    piece_source first(buffer.view(), files_[0], first_run_columns(), {}, nullptr, &facts.ids);
    table rows;
    piece_outcome got = first.read(0, rows_guessed_from(first.first_row_cost()), rows);
    // The counting pass guesses the kinds from the same rows.
    if (got != piece_outcome::labelled)
      first_rows_kinds_ = got == piece_outcome::read ? first.kinds() : std::vector<settled>{};
    if (got == piece_outcome::other_kinds) return false;
    facts.labelled = got == piece_outcome::labelled;
    if (!facts.labelled) learn_from_piece(facts, first, rows, true);
    return why_not_streamed(facts, 0, facts).has_value();
  } catch (const std::bad_alloc&) {
    fail_out_of_memory(files_[0]);
  } catch (const error&) {
    return false;
  }
}

void master_stream::open_sources() {
  through_window_.assign(n_, 0);
  rechecked_.assign(n_, {});
  bool windows = descriptors_for(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    run_facts& facts = facts_[i];
    if (facts.whole) {
      sources_[i] = std::make_unique<piece_source>(std::move(*facts.whole));
      facts.whole.reset();
      continue;
    }
    if (windows && bytes_.read_through_window(i)) {
      rechecked_[i] = facts.ids;
      sources_[i] = std::make_unique<piece_source>(files_[i], run_columns(i), &rechecked_[i],
                                                   run_window_bytes, facts.survey.kinds);
      bytes_.check_same_as_first(i, sources_[i]->window_identity());
      through_window_[i] = 1;
      continue;
    }
    byte_buffer& buffer = bytes_.of(i, false);
    sources_[i] =
        std::make_unique<piece_source>(buffer.view(), files_[i], run_columns(i), facts.survey.kinds,
                                       &facts.survey, nullptr, &buffer);
    // Reading the header brought in the pages around it; until the run's
    // rows are read they are given back, so that many small runs do not all
    // stay in memory whole.
    buffer.give_back_all();
  }
}

std::optional<streamed> master_stream::learn(const plan& how) {
  how_ = how;
  switch (how.kinds) {
    case kinds_from::first_piece:
      break;
    case kinds_from::first_rows:
      if (first_rows_rule_out()) return streamed::not_streamed;
      if (!learn_in_order([&](std::size_t i) { count(i); })) return streamed::not_streamed;
      for (const run_facts& facts : facts_) {
        if (facts.survey.kinds.empty() && !facts.survey.names.empty()) return streamed::wrong_guess;
      }
      break;
    case kinds_from::survey:
      if (!learn_in_order([&](std::size_t i) { survey(i); })) return streamed::not_streamed;
      break;
  }
  return std::nullopt;
}

streamed master_stream::write(std::uint64_t total_bytes, const writer_maker& make_writer,
                              std::size_t piece_rows, const warnings_gate* gate) {
  make_writer_ = &make_writer;
  gate_ = gate;
  streamed outcome = how_.kinds == kinds_from::first_piece ? in_one_pass(total_bytes, piece_rows)
                                                           : after_first_pass(piece_rows);
  if (outcome != streamed::written) return outcome;
  pass_gate();
  out().finish();
  return outcome;
}

streamed master_stream::after_first_pass(std::size_t piece_rows) {
  bool guessed = how_.kinds != kinds_from::survey;
  std::uint64_t total_bytes = 0;
  for (const run_facts& facts : facts_) {
    if (!facts.whole) total_bytes += facts.bytes;
  }
  open_sources();
  std::size_t rows = facts_[0].survey.rows;
  std::uint64_t row_bytes = std::max<std::uint64_t>(total_bytes / rows, 1);
  std::size_t at_once = pieces_at_once(threads_, sources_[0]->fields());
  if (piece_rows == 0) {
    // Pieces formed at once on threads hold no more of the first run together.
    piece_rows = rows_in_form(piece_rows_for(row_bytes, how_.piece_bytes, min_piece_rows,
                                             facts_[0].bytes / rows, at_once));
  }
  std::size_t pieces = (rows + piece_rows - 1) / piece_rows;
  // A master of one piece is assembled whole before a byte of it is
  // written; only the kinds of the whole runs tell whether a guess fails.
  if (pieces > 1) {
    try {
      rehearse();
    } catch (const error&) {
      if (guessed) return streamed::wrong_guess;
      throw;
    }
  }
  // Run i's rows of piece p, or false where they do not keep to the kinds.
  auto read = [&](std::size_t p, std::size_t i, table& piece) {
    piece_outcome got = read_piece(i, p * piece_rows, piece_rows, piece);
    // Read in order, a run that no longer has the rows counted is only
    // seen by the rows that a piece comes to.
    if (got == piece_outcome::read && through_window_[i] &&
        (piece.rows() != std::min(piece_rows, rows - p * piece_rows) ||
         sources_[i]->at_end() != ((p + 1) * piece_rows >= rows)))
      throw error::in_file(files_[i], "the file changed while it was read");
    if (got == piece_outcome::read) return true;
    if (!guessed) throw error::in_file(files_[i], "the file changed while it was read");
    return false;
  };
  // The master's piece p, or nothing where the kinds guessed do not hold.
  auto master_of = [&](std::vector<table>& runs) -> std::optional<table> {
    piece_assembly master(files_, form_ == output_form::long_table);
    try {
      for (std::size_t i = 0; i < n_; ++i)
        master.take(i, std::move(runs[i]));
      return std::move(master).finish();
    } catch (const error&) {
      if (guessed) return std::nullopt;
      throw;
    }
  };
  // The runs' pages of piece p given back once it and the next are read:
  // the next piece's first reading maps some of this one's last pages.
  auto give_back = [&](std::size_t p) {
    for (const std::unique_ptr<piece_source>& source : sources_)
      source->give_back(p * piece_rows, std::min(rows, (p + 1) * piece_rows));
  };
  bool written = true;
  // Pieces of thousands of runs are wide even at their fewest rows: one
  // at a time, its runs read at once, holds the memory of one.
  bool narrow = static_cast<std::uint64_t>(piece_rows) * row_bytes <= (std::uint64_t{4} << 20);
  // A run read in order through a window gives its pieces one after another.
  bool any_order =
      std::find(through_window_.begin(), through_window_.end(), 1) == through_window_.end();
  if (at_once > 1 && pieces >= 2 * at_once && narrow && any_order) {
    // Many pieces: each formed whole, text and all, by a thread, and
    // written in order, so that reading, assembling and forming all go on
    // at once; as many formed ahead as there are threads.
    std::size_t window = at_once;
    auto form = [&](std::size_t p, std::string& text) {
      // Pieces before p - window have been written, and so read.
      if (p > window) give_back(p - window - 1);
      std::vector<table> runs(n_);
      for (std::size_t i = 0; i < n_; ++i) {
        if (!read(p, i, runs[i])) return false;
      }
      std::optional<table> master = master_of(runs);
      if (!master) return false;
      form_piece_as(form_, *master, files_, p == 0, text);
      return true;
    };
    auto put = [&](std::size_t p, bool& formed, std::string_view text) {
      if (!formed) return false;
      // The rest of the master, from the first piece's text.
      if (p == 0) {
        std::uint64_t run_bytes = 0;
        for (const run_facts& facts : facts_)
          run_bytes += facts.bytes;
        std::size_t columns = master_columns(sources_[0]->empty_piece().columns().size(), n_);
        std::uint64_t bound = form_ == output_form::long_table
                                  ? long_text_bound(run_bytes, facts_[0].bytes, rows, files_)
                                  : master_text_bound(run_bytes, rows, columns);
        out().reserve(text.size() / piece_rows * (rows + rows / 32) + text.size(),
                      bound + text.size());
      }
      out().write_formed(text);
      return true;
    };
    written = form_text_in_order<bool>(pieces, at_once, window, form, put);
  } else {
    // Few pieces: each piece's runs read at once, and its text formed on
    // the writer's threads.
    for (std::size_t p = 0; p < pieces; ++p) {
      std::vector<table> runs(n_);
      std::vector<char> kept(n_, 1);
      rethrow_first(run_tasks(n_, threads_, [&](std::size_t i) { kept[i] = read(p, i, runs[i]); }));
      if (std::find(kept.begin(), kept.end(), 0) != kept.end()) return streamed::wrong_guess;
      if (p > 0) give_back(p - 1);
      std::optional<table> master = master_of(runs);
      if (!master) return streamed::wrong_guess;
      out().write(std::move(*master));
    }
  }
  if (!written) return streamed::wrong_guess;
  // The last pieces' pages, which no later piece gave back.
  for (const std::unique_ptr<piece_source>& source : sources_)
    source->give_back(0, rows);
  for (std::size_t i = 0; i < n_; ++i)
    bytes_.check_unchanged(i);
  return streamed::written;
}

streamed stream_master(const std::vector<std::string>& files, const plan& how, std::size_t threads,
                       std::uint64_t total_bytes, run_bytes& bytes, progress& shown,
                       const writer_maker& make_writer, master_report& report,
                       std::size_t piece_rows, const warnings_gate& gate, output_form form) {
  master_stream stream(files, threads, bytes, shown, form);
  std::optional<streamed> outcome = stream.learn(how);
  if (!outcome) outcome = stream.write(total_bytes, make_writer, piece_rows, &gate);
  if (*outcome == streamed::written) report = stream.report();
  return *outcome;
}

std::size_t guess_rows(const std::vector<std::string>& files, run_bytes& bytes) {
  // A pipe's or a compressed run's bytes would have to be read first.
  if (!bytes.can_read_again(0)) return std::numeric_limits<std::size_t>::max();
  try {
    byte_buffer& buffer = bytes.of(0, false);
    reading_file named(buffer, files[0].c_str());
    piece_source first(buffer.view(), files[0], first_run_columns());
    // A long header's pages, read for its first row, are not held meanwhile.
    buffer.give_back_all();
    return first.at_end() ? 0 : buffer.view().size() / first.first_row_bytes();
  } catch (const error&) {
    return 0;
  }
}

}  // namespace quenlay
