#include "pipeline.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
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
                             run_bytes& bytes, progress& shown)
    : files_(files),
      n_(files.size()),
      threads_(threads),
      bytes_(bytes),
      shown_(shown),
      facts_(files.size()),
      sources_(files.size()) {}

master_stream::~master_stream() = default;

std::vector<std::string> master_stream::warnings() const {
  std::vector<std::string> found;
  for (std::size_t i = 1; i < n_; ++i) {
    if (facts_[i].ids.found) found.push_back(id_warning(files_[i], facts_[i].ids));
  }
  return found;
}

piece_writer& master_stream::out() {
  if (!out_) out_ = (*make_writer_)();
  return *out_;
}

namespace {

// What a piece of rows adds to a run's facts.
void learn_from_piece(run_facts& facts, const piece_source& source, const table& piece) {
  facts.survey.rows += piece.rows();
  facts.complete = source.at_end();
  facts.survey.kinds = source.kinds();
  if (facts.survey.names.empty()) {
    for (const column& c : piece.columns())
      facts.survey.names.push_back(c.name);
  }
}

}  // namespace

namespace {

// A piece of the master assembled as its runs' pieces come: each run's
// statistics are taken as it arrives and the rest of a later run's piece
// dropped, so that a piece of thousands of runs holds their statistics.
class piece_assembly {
 public:
  explicit piece_assembly(const std::vector<std::string>& files) : files_(files) {}
  void take(std::size_t i, table run) {
    take_statistics(stats_, run, files_[i]);
    if (i == 0) master_ = std::move(run);
  }
  table finish() && {
    master_.set_row_key("ID");
    assemble_piece(master_, files_, std::move(stats_));
    return std::move(master_);
  }

 private:
  const std::vector<std::string>& files_;
  statistics stats_;
  table master_;
};

}  // namespace

void master_stream::rehearse() const {
  piece_assembly master(files_);
  for (std::size_t i = 0; i < n_; ++i)
    master.take(i, sources_[i]->empty_piece());
  std::move(master).finish();
}

void master_stream::fail_in_order(std::size_t failed, std::exception_ptr failure) {
  for (std::size_t j = 0; j < failed; ++j) {
    byte_buffer& buffer = bytes_.of(j, false);
    naming_run named(buffer, files_[j]);
    survey_table(buffer.view(), files_[j], run_columns(j), nullptr, &buffer, false);
  }
  std::rethrow_exception(failure);
}

piece_outcome master_stream::read_piece(std::size_t i, std::size_t first, std::size_t rows,
                                        table& piece) {
  try {
    return sources_[i]->read(first, rows, piece);
  } catch (const std::bad_alloc&) {
    fail_out_of_memory(files_[i]);
  }
}

// Whose turn it is to read each run, for pieces formed at once that read the
// runs in order: piece p reads run i once piece p - 1 has, so that each
// run's pieces come in order while the pieces' readers go on at once, a run
// or so apart. A cancelled turn wakes every reader waiting for it.
class run_turns {
 public:
  explicit run_turns(std::size_t runs)
      : turns_(std::make_unique<std::atomic<std::size_t>[]>(runs)), runs_(runs) {}
  // Waits for piece p's turn at run i; false once cancelled.
  bool wait(std::size_t i, std::size_t p) {
    for (std::size_t at = turns_[i].load(); at != p; at = turns_[i].load()) {
      if (at == cancelled) return false;
      turns_[i].wait(at);
    }
    return true;
  }
  // Piece p is done with run i.
  void pass(std::size_t i, std::size_t p) {
    std::size_t at = p;
    if (turns_[i].compare_exchange_strong(at, p + 1)) turns_[i].notify_all();
  }
  void cancel() {
    for (std::size_t i = 0; i < runs_; ++i) {
      turns_[i].store(cancelled);
      turns_[i].notify_all();
    }
  }

 private:
  static constexpr std::size_t cancelled = static_cast<std::size_t>(-1);
  std::unique_ptr<std::atomic<std::size_t>[]> turns_;
  std::size_t runs_;
};

namespace {

// Cancels the turns when it goes while an exception unwinds, so that no
// reader waits for a piece that will never come.
class cancel_on_failure {
 public:
  explicit cancel_on_failure(run_turns* turns)
      : turns_(turns), unwinding_(std::uncaught_exceptions()) {}
  ~cancel_on_failure() {
    if (turns_ != nullptr && std::uncaught_exceptions() > unwinding_) turns_->cancel();
  }
  cancel_on_failure(const cancel_on_failure&) = delete;
  cancel_on_failure& operator=(const cancel_on_failure&) = delete;

 private:
  run_turns* turns_;
  int unwinding_;
};

}  // namespace

// One piece of the master read in a single pass: what it came to, and the
// master's rows (on one thread) or their text (on several). A run that
// failed to read is kept for the failure that reading in order meets first.
struct master_stream::one_pass_piece {
  streamed outcome = streamed::written;
  table master;
  std::string text;
  bool last = false;
  std::size_t failed_run = 0;
  std::exception_ptr failure;
};

master_stream::one_pass_piece master_stream::read_in_one_pass(std::size_t p, std::size_t piece_rows,
                                                              run_turns* turns) {
  one_pass_piece formed;
  piece_assembly master(files_);
  run_facts first;  // the first run's, as of this piece
  for (std::size_t i = 0; i < n_; ++i) {
    if (turns != nullptr && !turns->wait(i, p)) {
      formed.outcome = streamed::not_streamed;  // never taken: an earlier piece stopped the work
      return formed;
    }
    // The next piece reads this run once this one has, however it ends.
    struct passing {
      run_turns* turns;
      std::size_t i, p;
      ~passing() {
        if (turns != nullptr) turns->pass(i, p);
      }
    } pass{turns, i, p};
    run_facts& facts = facts_[i];
    if (i == 0 && p > 0 && facts.complete) {
      formed.last = true;
      formed.outcome = streamed::not_streamed;  // past the end: never taken
      return formed;
    }
    table piece;
    piece_outcome got;
    try {
      if (!sources_[i]) open_in_order(i);
      std::optional<naming_run> named;
      if (buffers_[i] != nullptr) named.emplace(*buffers_[i], files_[i]);
      got = read_piece(i, p * piece_rows, piece_rows, piece);
    } catch (const error& e) {
      if (e.is_out_of_memory()) throw;
      formed.failed_run = i;
      formed.failure = std::current_exception();
      if (turns != nullptr) turns->cancel();
      return formed;
    }
    if (got == piece_outcome::other_kinds) {
      formed.outcome = streamed::wrong_guess;
      return formed;
    }
    facts.labelled = got == piece_outcome::labelled;
    if (!facts.labelled) learn_from_piece(facts, *sources_[i], piece);
    if (i == 0) first = facts;
    if (why_not_streamed(facts, i, first)) {
      formed.outcome = streamed::not_streamed;
      return formed;
    }
    // A run read to its end gives back what reading it took: thousands
    // of small runs would hold a few MB.
    if (facts.complete && buffers_[i] != nullptr && !buffers_[i]->mapped() &&
        bytes_.can_read_again(i)) {
      bytes_.drop(i);
      buffers_[i] = nullptr;
    }
    master.take(i, std::move(piece));
  }
  formed.last = first.complete;
  // Only the kinds of the whole run tell whether the assembly fails.
  try {
    formed.master = std::move(master).finish();
  } catch (const error&) {
    formed.outcome = streamed::wrong_guess;
    return formed;
  }
  if (turns != nullptr) {
    formed.text = form_piece(formed.master, p == 0);
    formed.master = table();
  }
  return formed;
}

namespace {

// The bytes of a run's window: a piece need not fit, since reading goes
// on past the window's end, and every run holds one while the master streams.
constexpr std::size_t window_bytes = std::size_t{32} << 10;

// Whether every run can hold a descriptor open while it is read.
bool descriptors_for(std::size_t runs) {
  rlimit open_files;
  if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0) return false;
  return open_files.rlim_cur == RLIM_INFINITY || runs + 64 < open_files.rlim_cur;
}

}  // namespace

void master_stream::open_in_order(std::size_t i) {
  // A plain file is read through a window of its bytes: mapped, the
  // kernel's pages of many runs would stay resident as they are read.
  if (bytes_.can_read_again(i) && descriptors_for(n_)) {
    sources_[i] =
        std::make_unique<piece_source>(files_[i], run_columns(i), &facts_[i].ids, window_bytes);
    facts_[i].bytes = sources_[i]->bytes();
    return;
  }
  buffers_[i] = &bytes_.of(i, false, read_below_);
  naming_run named(*buffers_[i], files_[i]);
  facts_[i].bytes = buffers_[i]->view().size();
  sources_[i] =
      std::make_unique<piece_source>(buffers_[i]->view(), files_[i], run_columns(i),
                                     std::vector<settled>{}, nullptr, &facts_[i].ids, buffers_[i]);
}

streamed master_stream::in_one_pass(std::uint64_t total_bytes, std::size_t piece_rows) {
  buffers_.assign(n_, nullptr);
  // The first run's first row tells the pieces' rows, from about the runs' size.
  try {
    open_in_order(0);
  } catch (const error& e) {
    if (e.is_out_of_memory()) throw;
    fail_in_order(0, std::current_exception());
  }
  std::uint64_t rows = std::max<std::uint64_t>(facts_[0].bytes / sources_[0]->first_row_bytes(), 1);
  // A pipe's size is known only once read: the others' guessed alike.
  std::uint64_t all = std::min<std::uint64_t>(total_bytes, facts_[0].bytes * n_);
  if (piece_rows == 0)
    piece_rows = threads_ > 1
                     ? std::clamp<std::uint64_t>(
                           how_.piece_bytes / std::max<std::uint64_t>(all / rows, 1), 128, 65536)
                     : piece_rows_for(all / rows, how_.piece_bytes);
  // Where every run is likely read in the first piece, a small one is read
  // rather than mapped, and its bytes are given back once read.
  if (rows <= piece_rows / 2) read_below_ = read_whole_below;
  streamed outcome = streamed::written;
  std::optional<std::pair<std::size_t, std::exception_ptr>> failed;
  std::unique_ptr<run_turns> turns;
  if (threads_ > 1) turns = std::make_unique<run_turns>(n_);
  auto form = [&](std::size_t p) {
    cancel_on_failure cancel(turns.get());
    return read_in_one_pass(p, piece_rows, turns.get());
  };
  auto take = [&](std::size_t, one_pass_piece& formed) {
    cancel_on_failure cancel(turns.get());
    bool go_on = formed.outcome == streamed::written && !formed.failure;
    if (formed.failure) {
      failed.emplace(formed.failed_run, formed.failure);
    } else if (formed.outcome != streamed::written) {
      outcome = formed.outcome;
    } else if (turns) {
      out().write_formed(formed.text);
    } else {
      out().write(std::move(formed.master));
    }
    if (!go_on || formed.last) {
      if (turns) turns->cancel();
      return false;
    }
    return true;
  };
  // As many pieces as there may be: the last stops the work.
  in_order_while<one_pass_piece>(std::numeric_limits<std::size_t>::max() / 2, threads_, threads_,
                                 form, take);
  if (failed) fail_in_order(failed->first, failed->second);
  if (outcome != streamed::written) return outcome;
  out().finish();
  return streamed::written;
}

bool master_stream::learn_in_order(const std::function<void(std::size_t)>& learn) {
  std::vector<std::exception_ptr> failures(n_);
  if (threads_ > 1) {
    runs_read_at_once done(shown_, n_);
    failures = run_tasks(n_, threads_, [&](std::size_t i) {
      learn(i);
      done.finished(i, facts_[i].bytes);
    });
  }
  std::uint64_t done_bytes = 0;
  for (std::size_t i = 0; i < n_; ++i) {
    if (threads_ <= 1) {
      shown_.reading(i, done_bytes);
      learn(i);
      done_bytes += facts_[i].bytes;
    } else if (failures[i]) {
      std::rethrow_exception(failures[i]);
    }
    if (why_not_streamed(facts_[i], i, facts_[0])) return false;
  }
  return true;
}

void master_stream::count(std::size_t i) {
  byte_buffer& buffer = bytes_.of(i, false);
  naming_run named(buffer, files_[i]);
  run_facts& facts = facts_[i];
  facts.bytes = buffer.view().size();
  // A large run is counted in ranges on its share of the threads.
  facts.survey = count_rows(buffer.view(), files_[i], run_columns(i), &facts.ids, &buffer,
                            (threads_ + n_ - 1) / n_);
  facts.complete = true;
  facts.labelled = facts.survey.label_fields != 0;
  if (facts.survey.rows != 0 && !facts.labelled) {
    piece_source first(buffer.view(), files_[i], run_columns(i));
    table rows;
    if (first.read(0, guessed_from_rows, rows) == piece_outcome::read)
      facts.survey.kinds = first.kinds();
  }
  buffer.give_back_all();
}

void master_stream::survey(std::size_t i) {
  byte_buffer& buffer = bytes_.of(i, false);
  naming_run named(buffer, files_[i]);
  run_facts& facts = facts_[i];
  facts.bytes = buffer.view().size();
  if (facts.bytes < read_whole_below) {
    try {
      facts.whole = parse_table(buffer.view(), files_[i], run_columns(i), require_one_label_field,
                                &facts.ids);
    } catch (const std::bad_alloc&) {
      fail_out_of_memory(files_[i]);
    }
    facts.survey.rows = facts.whole->rows();
    facts.labelled = facts.whole->labels() != nullptr;
  } else {
    facts.survey = survey_table(buffer.view(), files_[i], run_columns(i), &facts.ids, &buffer);
    facts.labelled = facts.survey.label_fields != 0;
  }
  facts.complete = true;
  // A file read whole can be mapped again should the master have to be
  // built in memory after all; bytes that cannot are kept.
  if (facts.whole && buffer.mapped()) bytes_.drop(i);
}

// The first run's first rows, where they show at once that the master cannot
// stream. A pipe's are not waited for, since the runs are read beside one
// another; a failure is the counting pass's to report, in order.
bool master_stream::first_rows_rule_out() {
  if (!bytes_.can_read_again(0)) return false;
  try {
    byte_buffer& buffer = bytes_.of(0, false);
    naming_run named(buffer, files_[0]);
    run_facts facts;
    piece_source first(buffer.view(), files_[0], first_run_columns(), {}, nullptr, &facts.ids);
    table rows;
    piece_outcome got = first.read(0, guessed_from_rows, rows);
    if (got == piece_outcome::other_kinds) return false;
    facts.labelled = got == piece_outcome::labelled;
    if (!facts.labelled) learn_from_piece(facts, first, rows);
    return why_not_streamed(facts, 0, facts).has_value();
  } catch (const std::bad_alloc&) {
    fail_out_of_memory(files_[0]);
  } catch (const error&) {
    return false;
  }
}

void master_stream::open_sources() {
  for (std::size_t i = 0; i < n_; ++i) {
    run_facts& facts = facts_[i];
    if (facts.whole) {
      sources_[i] = std::make_unique<piece_source>(std::move(*facts.whole));
      facts.whole.reset();
      continue;
    }
    byte_buffer& buffer = bytes_.of(i, false);
    if (buffer.changed(files_[i]))
      throw error::in_file(files_[i], "the file changed while it was read");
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
                              std::size_t piece_rows) {
  make_writer_ = &make_writer;
  if (how_.kinds == kinds_from::first_piece) return in_one_pass(total_bytes, piece_rows);
  return after_first_pass(piece_rows);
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
  if (piece_rows == 0) piece_rows = piece_rows_for(row_bytes, how_.piece_bytes);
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
    if (got == piece_outcome::read) return true;
    if (!guessed) throw error::in_file(files_[i], "the file changed while it was read");
    return false;
  };
  // The master's piece p, or nothing where the kinds guessed do not hold.
  auto master_of = [&](std::vector<table>& runs) -> std::optional<table> {
    piece_assembly master(files_);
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
  if (threads_ > 1 && pieces >= 2 * threads_ && narrow) {
    // Many pieces: each formed whole, text and all, by a thread, and
    // written in order, so that reading, assembling and forming all go on
    // at once; as many formed ahead as there are threads.
    std::size_t window = threads_;
    auto form = [&](std::size_t p) -> std::optional<std::string> {
      // Pieces before p - window have been written, and so read.
      if (p > window) give_back(p - window - 1);
      std::vector<table> runs(n_);
      for (std::size_t i = 0; i < n_; ++i) {
        if (!read(p, i, runs[i])) return std::nullopt;
      }
      std::optional<table> master = master_of(runs);
      if (!master) return std::nullopt;
      return form_piece(*master, p == 0);
    };
    auto take = [&](std::size_t p, std::optional<std::string>& text) {
      if (!text) return false;
      // The rest of the master, from the first piece's text.
      if (p == 0) out().reserve(text->size() / piece_rows * (rows + rows / 32) + text->size());
      out().write_formed(*text);
      return true;
    };
    written = in_order_while<std::optional<std::string>>(pieces, threads_, window, form, take);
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
  out().finish();
  return streamed::written;
}

streamed stream_master(const std::vector<std::string>& files, const plan& how, std::size_t threads,
                       std::uint64_t total_bytes, run_bytes& bytes, progress& shown,
                       const writer_maker& make_writer, std::vector<std::string>& warnings,
                       std::size_t piece_rows) {
  master_stream stream(files, threads, bytes, shown);
  std::optional<streamed> outcome = stream.learn(how);
  if (!outcome) outcome = stream.write(total_bytes, make_writer, piece_rows);
  if (*outcome == streamed::written) warnings = stream.warnings();
  return *outcome;
}

std::size_t guess_rows(const std::vector<std::string>& files, run_bytes& bytes) {
  // A pipe's or a compressed run's bytes would have to be read first.
  if (!bytes.can_read_again(0)) return std::numeric_limits<std::size_t>::max();
  try {
    byte_buffer& buffer = bytes.of(0, false);
    naming_run named(buffer, files[0]);
    piece_source first(buffer.view(), files[0], first_run_columns());
    return first.at_end() ? 0 : buffer.view().size() / first.first_row_bytes();
  } catch (const error&) {
    return 0;
  }
}

}  // namespace quenlay
