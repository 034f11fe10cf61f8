/*
 * Turns what is known of the runs into two decisions: whether the master can stream, and which
 * warnings go with it. Facts read piece by piece gather in learn_from_piece; why_not_streamed
 * judges one run's facts against the first run's, and may be asked while rows are still arriving.
 * run_warnings wants the finished facts of all runs at once, since a first run without rows makes
 * the master's length depend on the others. It needs at least one run, and `files` in the same
 * order as `facts`.
 */
#include "run_facts.h"

#include <algorithm>

#include "error.h"
#include "merge.h"
#include "table/piece_source.h"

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

// The emptied names stay in the list, so that a name's position still finds its kind in
// survey.kinds, as ids_are_row_numbers needs.
void keep_only_id_name(run_survey& survey) {
  for (std::string& name : survey.names) {
    // Swapped, not assigned: an assigned string keeps its room.
    if (name != "ID") std::string().swap(name);
  }
}

bool ids_are_row_numbers(const run_facts& run) {
  // One mismatch already settles it. What follows only asks whether there is an "ID" column and
  // whether it is held as integers.
  if (run.ids.found) return false;
  if (run.whole) {
    const column* id = run.whole->find("ID");
    return id != nullptr && id->type == kind::integer;
  }
  const std::vector<std::string>& names = run.survey.names;
  auto id = std::find(names.begin(), names.end(), "ID");
  std::size_t at = static_cast<std::size_t>(id - names.begin());
  // Names may be known before kinds are, so the position is checked against the kinds before it is
  // used.
  return id != names.end() && at < run.survey.kinds.size() &&
         run.survey.kinds[at] == settled::integers;
}

std::optional<not_streamed> why_not_streamed(const run_facts& run, std::size_t i,
                                             const run_facts& first) {
  if (run.labelled) return not_streamed::labelled;
  if (i == 0) {
    // No rows so far is not yet an empty run: only with `complete` set is the count final.
    if (run.complete && run.survey.rows == 0) return not_streamed::first_run_without_rows;
    // Without kinds yet (a guess that failed), the IDs cannot tell.
    bool kinds_known = run.whole || !run.survey.kinds.empty() || run.survey.names.empty();
    // Before the first row there is nothing to judge the IDs by, so a run just begun is let
    // through.
    if (run.survey.rows != 0 && kinds_known && !ids_are_row_numbers(run))
      return not_streamed::ids_not_row_numbers;
    return std::nullopt;
  }
  // Rows read so far are compared as they stand, so both runs must have been read to the same row:
  // 500 against 1000 counts as different even if both go on. At equal counts, one run having ended
  // while the other has not is a difference too.
  if (run.survey.rows != first.survey.rows || run.complete != first.complete)
    return not_streamed::lengths_differ;
  return std::nullopt;
}

void learn_from_piece(run_facts& facts, const piece_source& source, const table& piece,
                      bool columns) {
  // Added up, so a piece must be passed once only; `complete` is overwritten instead, and the last
  // piece's answer stands.
  facts.survey.rows += piece.rows();
  facts.complete = source.at_end();
  // Names still empty mark the first piece. Blanked names are pushed too, so the list is filled
  // after it and later pieces leave the kinds alone.
  if (columns && facts.survey.names.empty()) {
    facts.survey.kinds = source.kinds();
    // As keep_only_id_name leaves them, without copying long names first.
    for (const column& c : piece.columns())
      facts.survey.names.push_back(c.name == "ID" ? c.name : std::string());
  }
}

namespace {

std::string what_row_has(const row_number_check& ids) {
  return "row " + std::to_string(ids.row) + " has " + (ids.missing ? "no ID" : "ID " + ids.field);
}

// `none_placed`: no run's rows are placed, none being labelled.
std::string first_ids_warning(const std::string& file, const run_facts& first, bool none_placed) {
  std::string head =
      file + ": the first run's IDs are not its row numbers (" + what_row_has(first.ids) + ")";
  if (none_placed) {
    return head +
           ", and none can be read as one: every run's rows are placed by reading the ID as a "
           "row number, so every block and count is empty";
  }
  return head +
         ": every run's rows, its own too, are placed by reading the ID as a row number, so its "
         "blocks stand off its own columns";
}

// "row 7" or "rows 7 to 9": the rows from `first` before `end`.
std::string rows_from(std::size_t first, std::size_t end) {
  // `end` must be greater than `first`; length_warning ensures it by passing the shorter length
  // first.
  if (end == first + 1) return "row " + std::to_string(first);
  return "rows " + std::to_string(first) + " to " + std::to_string(end - 1);
}

// Called only for lengths that differ. A run of 12 rows against a master of 10 has "2 more", and
// "its rows 10 to 11 are left out"; one of 9 rows has "1 fewer", and "master row 9 gets no cells
// from it".
std::string length_warning(const std::string& file, const run_facts& run, std::size_t master_rows) {
  std::size_t rows = run.survey.rows;
  std::string head = file + ": has " + std::to_string(rows) + (rows == 1 ? " row, " : " rows, ");
  std::string master = " than the master's " + std::to_string(master_rows) + ": ";
  if (rows > master_rows) {
    bool one = rows == master_rows + 1;
    return head + std::to_string(rows - master_rows) + " more" + master + "its " +
           rows_from(master_rows, rows) + (one ? " is" : " are") + " left out";
  }
  bool one = rows + 1 == master_rows;
  std::string text =
      head + std::to_string(master_rows - rows) + " fewer" + master + "master " +
      rows_from(rows, master_rows) +
      (one ? " gets no cells from it, and so no count" : " get no cells from it, and so no counts");
  // Told only of a run that is too short, where a cut-off file would explain the missing rows.
  if (run.ids.open_end) text += "; its last line has no line end, so it may have been cut off";
  return text;
}

// Whether later run i's length tells which master rows get its cells:
// labelled rows are matched by label, and keys that are not the row numbers
// pick rows as the first run's warning tells.
bool lengths_compared(const std::vector<run_facts>& facts, std::size_t i) {
  return i != 0 && !facts[i].labelled && !facts[0].ids.found;
}

}  // namespace

std::string id_warning(const std::string& file, const row_number_check& ids) {
  // The file name and the ID's field are text from outside, so the whole message goes through
  // printable.
  return printable(file + ": " + what_row_has(ids) +
                   "; its rows are placed by row number, not by ID");
}

std::vector<std::string> run_warnings(const std::vector<std::string>& files,
                                      const std::vector<run_facts>& facts) {
  std::size_t n = facts.size();
  // A first run without rows takes its rows from the last run that has some.
  std::size_t rows_from_run = 0;
  // Goes from the last run down to run 1, and not at all if the first run has rows. With lengths
  // 0, 5, 8, 0 it stops at run 2, so the master has 8 rows and run 1 is warned of as 3 fewer. If
  // no run has rows, the index stays 0 and so does the master's length.
  for (std::size_t i = n; facts[0].survey.rows == 0 && i-- > 1;) {
    if (facts[i].survey.rows != 0) {
      rows_from_run = i;
      break;
    }
  }
  std::size_t master_rows = facts[rows_from_run].survey.rows;
  bool none_placed = facts[0].no_id_a_row_number &&
                     std::none_of(facts.begin() + 1, facts.end(),
                                  [](const run_facts& run) { return run.labelled; });
  std::vector<std::string> found;
  for (std::size_t i = 0; i < n; ++i) {
    const run_facts& run = facts[i];
    const std::string& file = files[i];
    if (!run.ids.header_mark.empty()) {
      found.push_back(printable(file + ": looks like a master written earlier (it has " +
                                run.ids.header_mark +
                                "): merged as a run, it counts its first run's statistics once "
                                "more; leave it out of the runs"));
    }
    if (run.ids.found) {
      found.push_back(i == 0 ? printable(first_ids_warning(file, run, none_placed))
                             : id_warning(file, run.ids));
    }
    // Tested before the lengths are compared, so that an empty run gets this warning alone and not
    // a second one for being shorter than the master.
    if (run.survey.rows == 0) {
      std::string text = file + ": has no data rows, only a header: ";
      if (i != 0) {
        text += "its blocks are empty, and so is every count";
      } else if (master_rows != 0) {
        // Reached only by a first run without rows while the master has some, so rows_from_run
        // names a later run here.
        text += "the master takes its rows from " + files[rows_from_run] +
                ", the last run that has some, and the first run's own columns, its blocks and "
                "every count are empty";
      } else {
        text += "no run has any, so the master has none";
      }
      found.push_back(printable(text));
    } else if (run.survey.rows != master_rows && lengths_compared(facts, i)) {
      found.push_back(printable(length_warning(file, run, master_rows)));
    }
  }
  return found;
}

}  // namespace quenlay
