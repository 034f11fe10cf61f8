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

bool ids_are_row_numbers(const run_facts& run) {
  if (run.ids.found) return false;
  if (run.whole) {
    const column* id = run.whole->find("ID");
    return id != nullptr && id->type == kind::integer;
  }
  const std::vector<std::string>& names = run.survey.names;
  auto id = std::find(names.begin(), names.end(), "ID");
  std::size_t at = static_cast<std::size_t>(id - names.begin());
  return id != names.end() && at < run.survey.kinds.size() &&
         run.survey.kinds[at] == settled::integers;
}

std::optional<not_streamed> why_not_streamed(const run_facts& run, std::size_t i,
                                             const run_facts& first) {
  if (run.labelled) return not_streamed::labelled;
  if (i == 0) {
    if (run.complete && run.survey.rows == 0) return not_streamed::first_run_without_rows;
    // Without kinds yet (a guess that failed), the IDs cannot tell.
    bool kinds_known = run.whole || !run.survey.kinds.empty() || run.survey.names.empty();
    if (run.survey.rows != 0 && kinds_known && !ids_are_row_numbers(run))
      return not_streamed::ids_not_row_numbers;
    return std::nullopt;
  }
  if (run.survey.rows != first.survey.rows || run.complete != first.complete)
    return not_streamed::lengths_differ;
  return std::nullopt;
}

void learn_from_piece(run_facts& facts, const piece_source& source, const table& piece,
                      bool columns) {
  facts.survey.rows += piece.rows();
  facts.complete = source.at_end();
  if (columns && facts.survey.names.empty()) {
    facts.survey.kinds = source.kinds();
    for (const column& c : piece.columns())
      facts.survey.names.push_back(c.name);
  }
}

std::string id_warning(const std::string& file, const row_number_check& ids) {
  std::string id = ids.missing ? "no ID" : "ID " + ids.field;
  return printable(file + ": row " + std::to_string(ids.row) + " has " + id +
                   "; its rows are placed by row number, not by ID");
}

}  // namespace quenlay
