// The master streamed in a single pass: each run read in order, a piece of
// rows at a time, its kinds those of its first piece.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include "error.h"
#include "merge.h"
#include "pipeline.h"
#include "run_facts.h"
#include "table/piece_source.h"
#include "threads.h"

namespace quenlay {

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
// master's rows. A run that failed to read is kept for the failure that
// reading in order meets first.
struct master_stream::one_pass_piece {
  streamed outcome = streamed::written;
  table master;
  bool last = false;
  bool beyond = false;  // past the last piece, or after the work stopped: never taken
  std::size_t failed_run = 0;
  std::exception_ptr failure;
};

master_stream::one_pass_piece master_stream::read_in_one_pass(std::size_t p, std::size_t piece_rows,
                                                              run_turns* turns) {
  one_pass_piece formed;
  piece_assembly master(files_, form_ == output_form::long_table);
  run_facts first;  // the first run's length, as of this piece
  // However this piece ends, the next may read every run it has not: it is
  // never taken then, but reading on lets its worker end.
  struct turns_kept {
    run_turns* turns;
    std::size_t p, next, runs;
    ~turns_kept() {
      for (; turns != nullptr && next < runs; ++next)
        turns->pass(next, p);
    }
  } kept{turns, p, 0, n_};
  for (std::size_t i = 0; i < n_; ++i) {
    if (turns != nullptr && !turns->wait(i, p)) {
      formed.beyond = true;  // the work was stopped at an earlier piece
      return formed;
    }
    run_facts& facts = facts_[i];
    if (i == 0 && p > 0 && facts.complete) {
      formed.beyond = true;
      return formed;
    }
    table piece;
    piece_outcome got;
    try {
      if (!sources_[i]) open_in_order(i);
      std::optional<reading_file> named;
      if (buffers_[i] != nullptr) named.emplace(*buffers_[i], files_[i].c_str());
      got = read_piece(i, p * piece_rows, piece_rows, piece);
      if (sources_[i]->at_end()) sources_[i]->check_unchanged();
    } catch (const error& e) {
      if (e.is_out_of_memory()) throw;
      formed.failed_run = i;
      formed.failure = std::current_exception();
      return formed;
    }
    if (got == piece_outcome::other_kinds) {
      formed.outcome = streamed::wrong_guess;
      return formed;
    }
    facts.labelled = got == piece_outcome::labelled;
    if (!facts.labelled) learn_from_piece(facts, *sources_[i], piece, i == 0);
    // Only its length is kept: its column names may be long.
    if (i == 0) {
      first.survey.rows = facts.survey.rows;
      first.complete = facts.complete;
    }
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
    if (facts.complete && i != 0) sources_[i].reset();
    master.take(i, std::move(piece));
    if (turns != nullptr) turns->pass(i, p);
    kept.next = i + 1;
  }
  formed.last = first.complete;
  // Only the kinds of the whole run tell whether the assembly fails.
  try {
    formed.master = std::move(master).finish();
  } catch (const error&) {
    formed.outcome = streamed::wrong_guess;
    return formed;
  }
  return formed;
}

bool descriptors_for(std::size_t runs) {
  rlimit open_files;
  if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0) return false;
  return open_files.rlim_cur == RLIM_INFINITY || runs + 64 < open_files.rlim_cur;
}

void master_stream::open_in_order(std::size_t i) {
  // A large plain file is read through a window of its bytes: mapped, the
  // kernel's pages of many runs would stay resident as they are read. A
  // smaller one costs less mapped, or read whole where it fits a piece.
  std::optional<std::uint64_t> size = bytes_.plain_file_size(i);
  if (read_below_ == 0 && windows_ && size && *size >= read_not_mapped_below) {
    sources_[i] =
        std::make_unique<piece_source>(files_[i], run_columns(i), &facts_[i].ids, run_window_bytes);
    facts_[i].bytes = sources_[i]->bytes();
    return;
  }
  buffers_[i] = &bytes_.of(i, false, read_below_);
  reading_file named(*buffers_[i], files_[i].c_str());
  facts_[i].bytes = buffers_[i]->view().size();
  sources_[i] =
      std::make_unique<piece_source>(buffers_[i]->view(), files_[i], run_columns(i),
                                     std::vector<settled>{}, nullptr, &facts_[i].ids, buffers_[i]);
}

streamed master_stream::in_one_pass(std::uint64_t total_bytes, std::size_t piece_rows) {
  buffers_.assign(n_, nullptr);
  windows_ = descriptors_for(n_);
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
  std::size_t at_once = pieces_at_once(threads_, sources_[0]->fields());
  if (piece_rows == 0) {
    piece_rows = rows_in_form(piece_rows_for(
        all / rows, how_.piece_bytes, threads_ > 1 ? min_rows_formed_at_once : min_piece_rows,
        sources_[0]->first_row_cost(), at_once));
  }
  // Where every run is likely read in the first piece, a small one is read
  // rather than mapped, and its bytes are given back once read.
  if (rows <= piece_rows / 2) read_below_ = read_not_mapped_below;
  streamed outcome = streamed::written;
  std::optional<std::pair<std::size_t, std::exception_ptr>> failed;
  std::unique_ptr<run_turns> turns;
  if (threads_ > 1) turns = std::make_unique<run_turns>(n_);
  // On threads, each piece's text is formed by the worker that read it.
  auto form = [&](std::size_t p, std::string& text) {
    one_pass_piece formed = read_in_one_pass(p, piece_rows, turns.get());
    if (turns && formed.outcome == streamed::written && !formed.failure && !formed.beyond) {
      form_piece_as(form_, formed.master, files_, p == 0, text);
      formed.master = table();
    }
    return formed;
  };
  auto put = [&](std::size_t, one_pass_piece& formed, std::string_view text) {
    // A failure here stops the workers, which would read on for nothing.
    cancel_on_failure cancel(turns.get());
    if (formed.beyond) throw std::logic_error("a piece past the master's end was taken");
    if (formed.failure) {
      failed.emplace(formed.failed_run, formed.failure);
    } else if (formed.outcome != streamed::written) {
      outcome = formed.outcome;
    } else {
      if (turns) {
        out().write_formed(text);
      } else {
        out().write(std::move(formed.master));
      }
      if (!formed.last) return true;
    }
    if (turns) turns->cancel();
    return false;
  };
  // As many pieces as there may be: the last stops the work.
  form_text_in_order<one_pass_piece>(std::numeric_limits<std::size_t>::max() / 2, at_once, at_once,
                                     form, put);
  if (failed) fail_in_order(failed->first, failed->second);
  // Given up, a run's reading may have met it changing, which the next reading would not.
  if (outcome != streamed::written) {
    for (const std::unique_ptr<piece_source>& source : sources_)
      if (source && !source->at_end()) source->check_unchanged();  // the rest checked at their end
  }
  return outcome;
}

}  // namespace quenlay
