#include "master.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <new>

#include "error.h"
#include "merge.h"
#include "progress.h"
#include "table/missing_column.h"
#include "threads.h"

namespace quenlay {

const column_selection& first_run_columns() {
  static const column_selection keep = [] {
    column_selection all;
    all.required = statistic_names();
    return all;
  }();
  return keep;
}

const column_selection& later_run_columns() {
  static const column_selection keep = [] {
    column_selection statistics_only = column_selection::only(statistic_names());
    statistics_only.required = statistic_names();
    return statistics_only;
  }();
  return keep;
}

run_bytes::run_bytes(const std::vector<std::string>& files)
    : files_(files), buffers_(files.size()), failures_(files.size()) {}

byte_buffer& run_bytes::of(std::size_t i, bool populate, std::size_t read_below) {
  if (failures_[i]) std::rethrow_exception(failures_[i]);
  if (!buffers_[i]) {
    std::unique_ptr<byte_buffer> buffer;
    {
      std::lock_guard lock(spare_mutex_);
      buffer = spare_ ? std::move(spare_) : std::make_unique<byte_buffer>();
    }
    try {
      try {
        read_input(files_[i], *buffer, populate, spilled_from, read_below);
      } catch (const std::bad_alloc&) {
        buffer->clear();
        fail_out_of_memory(files_[i]);
      }
    } catch (...) {
      failures_[i] = std::current_exception();
      throw;
    }
    buffers_[i] = std::move(buffer);
  } else if (populate) {
    buffers_[i]->populate();
  }
  return *buffers_[i];
}

void run_bytes::drop(std::size_t i) {
  if (!buffers_[i]) return;
  buffers_[i]->clear();
  std::lock_guard lock(spare_mutex_);
  if (!spare_) spare_ = std::move(buffers_[i]);
  buffers_[i].reset();
}

namespace {

// The warning for a later run whose "ID" is not its row number at a row.
std::string id_warning(const std::string& file, const row_number_check& ids) {
  std::string id = ids.missing ? "no ID" : "ID " + ids.field;
  return printable(file + ": row " + std::to_string(ids.row) + " has " + id +
                   "; its rows are placed by row number, not by ID");
}

// The kind of the column that settles on `k`.
kind kind_of(settled k) {
  switch (k) {
    case settled::integers:
      return kind::integer;
    case settled::booleans:
      return kind::boolean;
    case settled::booleans_or_missing:
      return kind::boolean_or_missing;
    case settled::texts:
      return kind::text;
    case settled::none:
    case settled::whole_reals:
    case settled::reals:
      break;
  }
  return kind::real;
}

// An empty column of kind `k`.
column empty_column(const std::string& name, kind k) {
  switch (k) {
    case kind::integer:
      return column::of_integers(name, {});
    case kind::boolean:
    case kind::boolean_or_missing: {
      column c = column::of_booleans(name, {});
      c.type = k;
      return c;
    }
    case kind::text:
      return column::of_texts(name, {});
    case kind::real:
      break;
  }
  return column::of_reals(name, {});
}

// The survey of a run read whole: its rows, the rest being in the run.
run_survey survey_of(const table& run) {
  run_survey survey;
  survey.rows = run.rows();
  if (run.labels()) survey.label_fields = run.labels()->fields.size();
  return survey;
}

// Rows [start, start + count) of a run read whole.
table rows_of(const table& run, std::size_t start, std::size_t count) {
  count = std::min(count, run.rows() - start);
  if (start == 0 && count == run.rows()) return run;
  std::vector<std::size_t> rows(count);
  for (std::size_t r = 0; r < count; ++r)
    rows[r] = start + r;
  table piece(count);
  for (const column& c : run.columns())
    piece.push_back(gather(c, rows));
  return piece;
}

// A table of no rows with the run's columns, of their kinds.
table empty_table(const stream_plan& plan, std::size_t run) {
  table t(0);
  if (const std::optional<table>& whole = plan.whole[run]) {
    for (const column& c : whole->columns())
      t.push_back(empty_column(c.name, c.type));
    return t;
  }
  const run_survey& survey = plan.surveys[run];
  for (std::size_t k = 0; k < survey.names.size(); ++k)
    t.push_back(empty_column(survey.names[k], kind_of(survey.kinds[k])));
  return t;
}

// Assembles a master of no rows from columns of the settled kinds: every
// name clash and every statistic that cannot be summed fails as it would
// with all the rows, before a byte is written.
void rehearse(const std::vector<std::string>& files, const stream_plan& plan) {
  statistics stats;
  table master = empty_table(plan, 0);
  take_statistics(stats, master, files[0]);
  for (std::size_t i = 1; i < files.size(); ++i)
    take_statistics(stats, empty_table(plan, i), files[i]);
  master.set_row_key("ID");
  assemble_piece(master, files, std::move(stats));
}

}  // namespace

namespace {

// The progress of runs read at once: the line names the first run not yet
// read, and counts the bytes of those that are.
class runs_done {
 public:
  runs_done(progress& shown, std::size_t runs) : shown_(shown), done_(runs) {
    shown_.reading(0, 0, true);
  }
  void finished(std::size_t i, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    done_[i] = true;
    bytes_ += bytes;
    while (first_ + 1 < done_.size() && done_[first_])
      ++first_;
    shown_.reading(first_, bytes_, true);
  }

 private:
  progress& shown_;
  std::mutex mutex_;
  std::vector<bool> done_;
  std::size_t first_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

namespace {

// What the first pass finds of one run.
struct surveyed {
  run_survey survey;
  std::optional<table> whole;
  row_number_check ids;
  std::size_t size = 0;
};

surveyed survey_run(const std::vector<std::string>& files, std::size_t i, run_bytes& bytes,
                    std::size_t whole_below) {
  surveyed s;
  byte_buffer& buffer = bytes.of(i, false);
  buffer.make_current(files[i].c_str());
  s.ids.name = "ID";
  const column_selection& keep = i == 0 ? first_run_columns() : later_run_columns();
  s.size = buffer.view().size();
  try {
    if (s.size < whole_below) {
      try {
        s.whole = parse_table(buffer.view(), files[i], keep, require_one_label_field,
                              i == 0 ? nullptr : &s.ids);
      } catch (const std::bad_alloc&) {
        fail_out_of_memory(files[i]);
      }
      s.survey = survey_of(*s.whole);
    } else {
      s.survey = survey_table(buffer.view(), files[i], keep, &s.ids, &buffer);
    }
  } catch (...) {
    buffer.make_current(nullptr);
    throw;
  }
  buffer.make_current(nullptr);
  // A file read whole can be mapped again should the master have to be
  // built in memory after all; bytes that cannot are kept.
  if (s.whole && buffer.mapped()) bytes.drop(i);
  return s;
}

}  // namespace

std::optional<stream_plan> plan_stream(const std::vector<std::string>& files, run_bytes& bytes,
                                       progress& shown, std::size_t whole_below,
                                       std::size_t threads) {
  std::size_t n = files.size();
  std::vector<std::optional<surveyed>> runs(n);
  // On one thread the runs are surveyed one by one, and the survey stops
  // at the first run that rules streaming out; on several, all at once.
  std::uint64_t done_bytes = 0;
  std::vector<std::exception_ptr> failures;
  if (threads > 1) {
    runs_done done(shown, n);
    failures = run_tasks(n, threads, [&](std::size_t i) {
      runs[i] = survey_run(files, i, bytes, whole_below);
      done.finished(i, runs[i]->size);
    });
  }
  stream_plan plan;
  for (std::size_t i = 0; i < n; ++i) {
    if (threads > 1) {
      if (failures[i]) std::rethrow_exception(failures[i]);
    } else {
      shown.reading(i, done_bytes);
      runs[i] = survey_run(files, i, bytes, whole_below);
      done_bytes += runs[i]->size;
    }
    surveyed& s = *runs[i];
    const run_survey& survey = s.survey;
    if (survey.label_fields != 0) return std::nullopt;
    if (i == 0) {
      // The keys must be exactly 0, 1, ..., rows - 1, as integers.
      if (survey.rows == 0) return std::nullopt;
      if (s.whole) {
        const column* id = s.whole->find("ID");
        if (id == nullptr || !is_positional(*id)) return std::nullopt;
      } else {
        auto id = std::find(survey.names.begin(), survey.names.end(), "ID");
        if (id == survey.names.end() || s.ids.found ||
            survey.kinds[static_cast<std::size_t>(id - survey.names.begin())] !=
                settled::integers) {
          return std::nullopt;
        }
      }
    } else {
      if (survey.rows != plan.surveys[0].rows) return std::nullopt;
      if (s.ids.found) plan.warnings.push_back(id_warning(files[i], s.ids));
    }
    plan.surveys.push_back(std::move(s.survey));
    plan.whole.push_back(std::move(s.whole));
    runs[i].reset();
  }
  return plan;
}

namespace {

// Names a run's file for a bus error while its pages are read.
class naming_run {
 public:
  naming_run(const byte_buffer& buffer, const std::string& file) : buffer_(buffer) {
    buffer_.make_current(file.c_str());
  }
  ~naming_run() { buffer_.make_current(nullptr); }
  naming_run(const naming_run&) = delete;
  naming_run& operator=(const naming_run&) = delete;

 private:
  const byte_buffer& buffer_;
};

// Whether a run's bytes, once given back, can be read again: a plain file's,
// not a pipe's.
bool can_read_again(const std::string& file) {
  struct stat st;
  return file != "-" && !is_compressed(file) && ::stat(expand_home(file).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace

guessed stream_in_one_pass(const std::vector<std::string>& files, std::uint64_t total_bytes,
                           run_bytes& bytes,
                           const std::function<std::unique_ptr<piece_writer>()>& make_writer,
                           std::vector<std::string>& warnings, std::size_t piece_rows) {
  std::size_t n = files.size();
  std::vector<row_number_check> ids(n);
  try {
    std::vector<std::unique_ptr<piece_reader>> readers(n);
    std::vector<byte_buffer*> buffers(n);
    std::unique_ptr<piece_writer> out;
    // Pieces of about 8 MiB of input across the runs, as the two passes
    // cut them, their rows told by the first run's first row.
    bool size_pieces = piece_rows == 0;
    // Where every run is likely read in the first piece, a small one is
    // read rather than mapped, and its bytes are given back once read.
    std::size_t read_below = 0;
    for (std::int64_t start = 0; start == 0 || !readers[0]->at_end();
         start += static_cast<std::int64_t>(piece_rows)) {
      statistics stats;
      table master;
      for (std::size_t i = 0; i < n; ++i) {
        if (start == 0) {
          ids[i].name = "ID";
          buffers[i] = &bytes.of(i, false, read_below);
          naming_run named(*buffers[i], files[i]);
          readers[i] = std::make_unique<piece_reader>(
              buffers[i]->view(), files[i], i == 0 ? first_run_columns() : later_run_columns(),
              i == 0 ? nullptr : &ids[i], buffers[i]);
          // A run without rows: of another length, or a first run that
          // takes its rows from the others.
          if (readers[i]->at_end()) return guessed::not_streamed;
          if (i == 0) {
            std::uint64_t rows = std::max<std::uint64_t>(
                buffers[0]->view().size() / readers[0]->first_row_bytes(), 1);
            // A pipe's size is known only once read: the others' guessed alike.
            std::uint64_t size = buffers[0]->view().size();
            std::uint64_t all = std::min<std::uint64_t>(total_bytes, size * n);
            std::uint64_t row_bytes = std::max<std::uint64_t>(all / rows, 1);
            if (size_pieces) {
              piece_rows = std::clamp<std::uint64_t>((std::uint64_t{8} << 20) / row_bytes,
                                                     min_piece_rows, 65536);
            }
            if (rows <= piece_rows / 2) read_below = read_whole_below;
          }
        }
        std::optional<table> piece;
        {
          naming_run named(*buffers[i], files[i]);
          piece = readers[i]->next(piece_rows);
        }
        if (!piece) return readers[i]->labelled() ? guessed::not_streamed : guessed::wrong;
        if (i == 0) {
          // The first run's keys must be its row numbers, as integers: a
          // piece's kinds are those of the whole once the guess holds.
          const column* id = piece->find("ID");
          if (id == nullptr || id->type != kind::integer) return guessed::not_streamed;
          for (std::size_t r = 0; r < id->size(); ++r) {
            if (id->integers()[r] != start + static_cast<std::int64_t>(r))
              return guessed::not_streamed;
          }
        } else if (piece->rows() != master.rows() || readers[i]->at_end() != readers[0]->at_end()) {
          return guessed::not_streamed;
        }
        // A run read to its end gives back what reading it took: thousands
        // of small runs would hold a few MB.
        if (readers[i]->at_end()) {
          if (!buffers[i]->mapped() && can_read_again(files[i])) bytes.drop(i);
          if (i != 0) readers[i].reset();
        }
        take_statistics(stats, *piece, files[i]);
        if (i == 0) master = std::move(*piece);
      }
      master.set_row_key("ID");
      assemble_piece(master, files, std::move(stats));
      if (!out) out = make_writer();
      out->write(std::move(master));
    }
    out->finish();
  } catch (...) {
    return guessed::wrong;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (ids[i].found) warnings.push_back(id_warning(files[i], ids[i]));
  }
  return guessed::written;
}

void stream_master(const std::vector<std::string>& files, stream_plan plan, run_bytes& bytes,
                   piece_writer& out, std::size_t piece_rows, std::size_t threads) {
  std::size_t n = files.size();
  std::size_t rows = plan.surveys[0].rows;
  std::vector<std::optional<row_reader>> readers(n);
  std::vector<const byte_buffer*> buffers(n);
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (plan.whole[i]) continue;
    byte_buffer& buffer = bytes.of(i, false);
    if (buffer.changed(files[i]))
      throw error::in_file(files[i], "the file changed while it was read");
    total_bytes += buffer.view().size();
    readers[i].emplace(buffer.view(), files[i], i == 0 ? first_run_columns() : later_run_columns(),
                       plan.surveys[i]);
    buffers[i] = &buffer;
    // Reading the header brought in the pages around it; until the run's
    // rows are read they are given back, so that many small runs do not all
    // stay in memory whole.
    buffer.give_back_all();
  }
  // Pieces of about 8 MiB of input across the runs on one thread, and of 1
  // MiB on several, which form pieces at once; of a thousand rows at least
  // so that a piece's columns cost little beside its cells.
  std::uint64_t row_bytes = std::max<std::uint64_t>(total_bytes / rows, 1);
  if (piece_rows == 0) {
    std::uint64_t piece_bytes = (threads > 1 ? std::uint64_t{1} : std::uint64_t{8}) << 20;
    piece_rows = std::clamp<std::uint64_t>(piece_bytes / row_bytes, min_piece_rows, 65536);
  }
  std::size_t pieces = (rows + piece_rows - 1) / piece_rows;
  // A master of one piece is assembled whole before a byte of it is
  // written; one of more pieces is assembled first without rows, so that
  // every failure of the assembly still comes before writing.
  if (pieces > 1) rehearse(files, plan);
  // Run i's rows of piece p.
  auto read_piece = [&](std::size_t p, std::size_t i) {
    std::size_t start = p * piece_rows;
    if (plan.whole[i]) {
      if (pieces > 1) return rows_of(*plan.whole[i], start, piece_rows);
      // The one piece: the run itself, which the master, written, gives back.
      table whole = std::move(*plan.whole[i]);
      plan.whole[i].reset();
      return whole;
    }
    naming_run named(*buffers[i], files[i]);
    // Its pages read in at once, up to the mark after the piece.
    const run_survey& survey = readers[i]->survey();
    if (!survey.marks.empty()) {
      buffers[i]->populate_range(survey.mark_before(start).offset,
                                 survey.offset_after(start + piece_rows));
    }
    table piece = readers[i]->read(start, piece_rows);
    return piece;
  };
  // The runs' pages of piece p given back, once it and the piece after it
  // are read: the kernel maps the pages around one read, and the next
  // piece's first read maps some of this one's last (huge at 15 threads
  // held 465 MB of mapped pages so, 25 MB otherwise).
  // With the pages at its ends, which the pieces beside it share.
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto give_back = [&](std::size_t p) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!readers[i]) continue;
      const run_survey& survey = readers[i]->survey();
      if (survey.marks.empty()) continue;
      std::size_t begin = survey.mark_before(p * piece_rows).offset;
      std::size_t end =
          (p + 1) * piece_rows < survey.rows
              ? (survey.mark_before((p + 1) * piece_rows).offset + page - 1) / page * page
              : SIZE_MAX;
      buffers[i]->release_range(begin / page * page, end);
    }
  };
  // The master's rows of piece p, from the runs' pieces.
  auto master_of = [&](std::vector<table>& runs) {
    statistics stats;
    table master;
    for (std::size_t i = 0; i < n; ++i) {
      take_statistics(stats, runs[i], files[i]);
      if (i == 0) {
        master = std::move(runs[i]);
      } else {
        runs[i] = table();
      }
    }
    master.set_row_key("ID");
    assemble_piece(master, files, std::move(stats));
    return master;
  };
  // Pieces of thousands of runs are wide even at their fewest rows: one
  // at a time, its runs read at once, holds the memory of one.
  bool narrow = static_cast<std::uint64_t>(piece_rows) * row_bytes <= (std::uint64_t{4} << 20);
  if (threads > 1 && pieces >= 2 * threads && narrow) {
    // Many pieces: each formed whole, text and all, by a thread, and
    // written in order, so that reading, assembling and forming all go on
    // at once; as many formed ahead as there are threads.
    std::size_t window = threads;
    auto form = [&](std::size_t p) {
      // Pieces before p - window have been written, and so read.
      if (p > window) give_back(p - window - 1);
      std::vector<table> runs(n);
      for (std::size_t i = 0; i < n; ++i)
        runs[i] = read_piece(p, i);
      return form_piece(master_of(runs), p == 0);
    };
    auto take = [&](std::size_t p, std::string& text) {
      // The rest of the master, from the first piece's text.
      if (p == 0) out.reserve(text.size() / piece_rows * (rows + rows / 32) + text.size());
      out.write_formed(text);
    };
    in_order<std::string>(pieces, threads, window, form, take);
  } else {
    // Few pieces: each piece's runs read at once, and its text formed on
    // the writer's threads.
    for (std::size_t p = 0; p < pieces; ++p) {
      std::vector<table> runs(n);
      std::vector<std::exception_ptr> failures(n);
      auto read = [&](std::size_t i) { runs[i] = read_piece(p, i); };
      if (threads > 1) failures = run_tasks(n, threads, read);
      for (std::size_t i = 0; i < n; ++i) {
        if (threads <= 1) read(i);
        if (failures[i]) std::rethrow_exception(failures[i]);
      }
      if (p > 0) give_back(p - 1);
      out.write(master_of(runs));
    }
  }
  // The last pieces' pages, which no later piece gave back.
  for (std::size_t i = 0; i < n; ++i) {
    if (readers[i]) buffers[i]->release_range(0, SIZE_MAX);
  }
  out.finish();
}

std::size_t guess_rows(const std::vector<std::string>& files, run_bytes& bytes) {
  // A pipe's or a compressed run's bytes would have to be read first.
  if (!can_read_again(files[0])) return std::numeric_limits<std::size_t>::max();
  try {
    byte_buffer& buffer = bytes.of(0, false);
    naming_run named(buffer, files[0]);
    piece_reader first(buffer.view(), files[0], first_run_columns());
    return first.at_end() ? 0 : buffer.view().size() / first.first_row_bytes();
  } catch (const error&) {
    return 0;
  }
}

namespace {

// Whether the first run's first rows show at once that the runs cannot
// stream: labelled rows, or IDs that are not the row numbers. A pipe's are
// not waited for, since the runs are read beside one another; a failure is
// the survey's to report.
bool first_rows_rule_out(const std::vector<std::string>& files, run_bytes& bytes) {
  if (!can_read_again(files[0])) return false;
  try {
    byte_buffer& buffer = bytes.of(0, false);
    naming_run named(buffer, files[0]);
    piece_reader first(buffer.view(), files[0], first_run_columns());
    std::optional<table> rows = first.next(guessed_from_rows);
    if (!rows) return first.labelled();
    const column* id = rows->find("ID");
    return rows->rows() == 0 || id == nullptr || !is_positional(*id);
  } catch (...) {
    return false;
  }
}

}  // namespace

guessed stream_with_guessed_kinds(const std::vector<std::string>& files, run_bytes& bytes,
                                  progress& shown,
                                  const std::function<std::unique_ptr<piece_writer>()>& make_writer,
                                  std::size_t threads, std::vector<std::string>& warnings,
                                  std::size_t piece_rows) {
  std::size_t n = files.size();
  runs_done done(shown, n);
  auto keep_of = [](std::size_t i) -> const column_selection& {
    return i == 0 ? first_run_columns() : later_run_columns();
  };
  if (first_rows_rule_out(files, bytes)) return guessed::not_streamed;
  stream_plan plan;
  plan.surveys.resize(n);
  plan.whole.resize(n);
  std::vector<row_number_check> ids(n);
  // The rows counted, marked and checked against the IDs, and the kinds
  // guessed from the first.
  std::vector<std::exception_ptr> failures = run_tasks(n, threads, [&](std::size_t i) {
    byte_buffer& buffer = bytes.of(i, false);
    naming_run named(buffer, files[i]);
    run_survey& survey = plan.surveys[i];
    ids[i].name = "ID";
    // A large run is counted in ranges on a share of the threads.
    survey =
        count_rows(buffer.view(), files[i], keep_of(i), &ids[i], &buffer, (threads + n - 1) / n);
    if (survey.rows != 0 && survey.label_fields == 0) {
      piece_reader first(buffer.view(), files[i], keep_of(i));
      if (first.next(guessed_from_rows)) survey.kinds = first.kinds();
    }
    buffer.give_back_all();
    done.finished(i, buffer.view().size());
  });
  // A failure is the survey's to report, as reading in order meets it.
  for (const std::exception_ptr& failure : failures) {
    if (failure) return guessed::wrong;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const run_survey& survey = plan.surveys[i];
    if (survey.rows == 0 || survey.label_fields != 0 || survey.rows != plan.surveys[0].rows)
      return guessed::not_streamed;
    if (survey.kinds.empty() && !survey.names.empty()) return guessed::wrong;
  }
  // The first run's IDs must be its row numbers, as integers.
  const run_survey& first = plan.surveys[0];
  auto id = std::find(first.names.begin(), first.names.end(), "ID");
  if (id == first.names.end() || ids[0].found ||
      first.kinds[static_cast<std::size_t>(id - first.names.begin())] != settled::integers)
    return guessed::not_streamed;
  std::vector<std::string> found;
  for (std::size_t i = 1; i < n; ++i) {
    if (ids[i].found) found.push_back(id_warning(files[i], ids[i]));
  }
  try {
    std::unique_ptr<piece_writer> out = make_writer();
    stream_master(files, std::move(plan), bytes, *out, piece_rows, threads);
  } catch (...) {
    return guessed::wrong;
  }
  warnings = std::move(found);
  return guessed::written;
}

namespace {

// Calls `step` on run i's bytes with the run named for a bus error; a run
// too large for memory is reported as such, its bytes given back.
template <typename Step>
void on_run(const std::vector<std::string>& files, std::size_t i, run_bytes& bytes,
            byte_buffer& buffer, Step&& step) {
  buffer.make_current(files[i].c_str());
  try {
    step();
  } catch (const std::bad_alloc&) {
    buffer.make_current(nullptr);
    bytes.drop(i);
    fail_out_of_memory(files[i]);
  } catch (...) {
    buffer.make_current(nullptr);
    throw;
  }
  buffer.make_current(nullptr);
}

// Reads run i whole, in order, its later-run IDs checked against its row
// numbers in `ids`; `size` gets its bytes.
table read_run(const std::vector<std::string>& files, std::size_t i, run_bytes& bytes,
               row_number_check& ids, std::size_t& size) {
  ids.name = "ID";
  byte_buffer& buffer = bytes.of(i, true);
  size = buffer.view().size();
  table run;
  on_run(files, i, bytes, buffer, [&] {
    run = parse_table(buffer.view(), files[i], i == 0 ? first_run_columns() : later_run_columns(),
                      require_one_label_field, i == 0 ? nullptr : &ids);
  });
  bytes.drop(i);
  return run;
}

// Reads the runs at once on `threads` threads into `runs`; returns each
// run's failure. A file is mapped without being read in: its pages come as
// the reading needs them and go behind it, so that runs read together cost
// a window each, and a small one is read, not mapped (bench/README.md).
// A large run is cut into ranges of rows, and the ranges of all such runs
// are read from one list, so that a thread done with its own run takes
// ranges of another. No more than `threads` runs wait so between the
// steps; a large run beyond them is read in order on its thread.
std::vector<std::exception_ptr> read_at_once(const std::vector<std::string>& files,
                                             run_bytes& bytes, std::vector<table>& runs,
                                             std::vector<row_number_check>& ids, progress& shown,
                                             std::size_t threads) {
  std::size_t n = files.size();
  runs_done done(shown, n);
  std::vector<std::unique_ptr<ranged_read>> plans(n);
  std::vector<std::size_t> sizes(n);
  std::atomic<std::size_t> planned{0};
  // Each step names the run for a bus error and gives its bytes back once
  // it is read; a run too large for memory is reported as such.
  auto guarded = [&](std::size_t i, byte_buffer& buffer, auto&& step) {
    on_run(files, i, bytes, buffer, step);
    if (!plans[i]) {
      bytes.drop(i);
      done.finished(i, sizes[i]);
    }
  };
  auto keep_of = [](std::size_t i) -> const column_selection& {
    return i == 0 ? first_run_columns() : later_run_columns();
  };
  auto numbers_of = [&](std::size_t i) { return i == 0 ? nullptr : &ids[i]; };
  // Each run mapped or read, and a small one read whole; a large one is
  // planned to be read in ranges, as long as no more than `threads` are.
  std::vector<std::exception_ptr> failures = run_tasks(n, threads, [&](std::size_t i) {
    ids[i].name = "ID";
    byte_buffer& buffer = bytes.of(i, false, read_whole_below);
    std::string_view data = buffer.view();
    sizes[i] = data.size();
    guarded(i, buffer, [&] {
      if (data.size() >= 2 * rows_range_bytes && planned.fetch_add(1) < threads) {
        plans[i] = ranged_read::plan(data, files[i], keep_of(i), require_one_label_field,
                                     numbers_of(i), &buffer);
      }
      if (!plans[i]) {
        runs[i] = parse_table(data, files[i], keep_of(i), require_one_label_field, numbers_of(i),
                              &buffer);
      }
    });
  });
  // Runs after the first that failed are not needed: its failure is the
  // one reported.
  std::size_t needed = 0;
  while (needed < n && !failures[needed])
    ++needed;
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < needed; ++i) {
    if (plans[i]) waiting.push_back(i);
  }
  if (waiting.empty()) return failures;
  // The planned runs' ranges, read from one list: four a thread over them,
  // for the balance (large at 15 threads: its reading 145-161 ms so,
  // 148-161 ms at two, 158-200 ms with each run's ranges on a fixed share
  // of the threads).
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // run, range
  for (std::size_t i : waiting) {
    plans[i]->cut(std::max<std::size_t>(2, 4 * threads / waiting.size()));
    for (std::size_t r = 0; r < plans[i]->ranges(); ++r)
      tasks.emplace_back(i, r);
  }
  // read() keeps its failures for finish().
  run_tasks(tasks.size(), threads,
            [&](std::size_t k) { plans[tasks[k].first]->read(tasks[k].second); });
  // Each planned run finished, its columns joined on a share of the
  // threads; the lowest, the first run where it is one of them, which
  // keeps the most columns, on what the others' shares leave.
  std::size_t share = std::max<std::size_t>(threads / waiting.size(), 1);
  std::size_t first_share = threads - (waiting.size() - 1) * share;
  std::vector<std::exception_ptr> finished =
      run_tasks(waiting.size(), std::min(threads, waiting.size()), [&](std::size_t k) {
        std::size_t i = waiting[k];
        byte_buffer& buffer = bytes.of(i, false, read_whole_below);
        guarded(i, buffer, [&] {
          runs[i] = plans[i]->finish(k == 0 ? first_share : share);
          plans[i].reset();
        });
      });
  for (std::size_t k = 0; k < waiting.size(); ++k)
    failures[waiting[k]] = finished[k];
  return failures;
}

// Reads every run whole, keeping its statistics, and returns the first run:
// the master built in memory, for runs that cannot be streamed. Runs that
// the first pass read are not read again. A later run whose own "ID"
// disagrees with its row numbers adds a warning. On several threads, runs
// are read at once and taken in order, so that the failure reported is the
// one that reading in order meets first.
table read_runs(const std::vector<std::string>& files, run_bytes& bytes, statistics& stats,
                progress& shown, std::vector<std::string>& warnings, std::size_t threads) {
  std::size_t n = files.size();
  std::vector<table> runs(n);
  std::vector<row_number_check> ids(n);
  std::vector<std::exception_ptr> failures(n);
  if (threads > 1) failures = read_at_once(files, bytes, runs, ids, shown, threads);
  std::uint64_t done_bytes = 0;
  table first;
  for (std::size_t i = 0; i < n; ++i) {
    if (threads <= 1) {
      shown.reading(i, done_bytes);
      std::size_t size = 0;
      runs[i] = read_run(files, i, bytes, ids[i], size);
      done_bytes += size;
    }
    if (failures[i]) std::rethrow_exception(failures[i]);
    take_statistics(stats, runs[i], files[i]);
    if (ids[i].found) warnings.push_back(id_warning(files[i], ids[i]));
    if (i == 0) {
      first = std::move(runs[i]);
    } else {
      runs[i] = table();
    }
  }
  return first;
}

}  // namespace

table master_in_memory(const std::vector<std::string>& files, run_bytes& bytes, progress& shown,
                       std::vector<std::string>& warnings, std::size_t threads) {
  statistics stats;
  table master = read_runs(files, bytes, stats, shown, warnings, threads);
  if (master.find("ID") == nullptr) {
    std::vector<std::string_view> names;
    for (const column& c : master.columns())
      names.push_back(c.name);
    throw error::in_file(files[0], missing_column("ID", names));
  }
  master.set_row_key("ID");
  assemble(master, files, std::move(stats));
  return master;
}

}  // namespace quenlay
