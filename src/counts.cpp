#include "counts.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "error.h"

namespace quenlay {

// One column is kept for the runs of an analysis, not one a run.
void add_count(std::vector<run_column>& cols, run_column c, bool& overflows) {
  bool summed = cols.size() == 1 && !overflows && cols[0].labels == nullptr &&
                c.labels == nullptr && cols[0].cells.type == kind::integer &&
                c.cells.type == kind::integer && cols[0].cells.size() == c.cells.size();
  if (!summed) {
    cols.push_back(std::move(c));
    return;
  }
  run_column& sum = cols[0];
  // The first run's cells are copied: they stay among its own columns.
  std::vector<std::int64_t>& into = sum.cells.own_cells().integers;
  const std::vector<std::int64_t>& more = c.cells.integers();
  for (std::size_t r = 0; r < into.size(); ++r) {
    if (__builtin_add_overflow(into[r], more[r], &into[r])) {
      overflows = true;
      break;
    }
  }
  sum.path = std::move(c.path);
}

void fail_overflow(const std::string& count) {
  throw error::plain(quoted_name(count) + " overflows: a sum exceeds the 64-bit integer range");
}

namespace {

bool counts_as_integer(kind k) {
  return k == kind::integer || k == kind::boolean;
}

// A numeric or boolean column's cells read by row, as reals or integers,
// with its storage looked up once rather than at every row.
class numeric_cells {
 public:
  explicit numeric_cells(const column& c)
      : type_(c.type),
        integers_(c.integers().data()),
        reals_(c.reals().data()),
        booleans_(c.booleans().data()) {}

  double real(std::size_t r) const {
    switch (type_) {
      case kind::integer:
        return static_cast<double>(integers_[r]);
      case kind::real:
        return reals_[r];
      case kind::boolean:
      case kind::boolean_or_missing:
        return booleans_[r] == missing_boolean ? missing_real : booleans_[r];
      case kind::text:
        break;
    }
    return missing_real;
  }
  std::int64_t integer(std::size_t r) const {
    return type_ == kind::integer ? integers_[r] : booleans_[r];
  }

 private:
  kind type_;
  const std::int64_t* integers_;
  const double* reals_;
  const std::uint8_t* booleans_;
};

// Two columns of equal length combined cell by cell under a's name: texts joined (missing
// where either is), two boolean columns ORed, integers and booleans summed as integers
// (failing on overflow), any other pair summed as reals; text beside a non-text fails.
column combine(column a, column b, const std::string& count, const std::string& path_a,
               const std::string& path_b) {
  std::size_t n = a.size();
  bool a_text = a.type == kind::text;
  bool b_text = b.type == kind::text;
  if (a_text != b_text) {
    throw error::plain(quoted_name(a.name) + " is text in '" + (a_text ? path_a : path_b) +
                       "' but not in '" + (a_text ? path_b : path_a) + "', so " +
                       quoted_name(count) + " cannot be summed");
  }
  if (a_text) {
    text_cells joined;
    for (std::size_t r = 0; r < n; ++r) {
      if (a.texts().missing(r) || b.texts().missing(r)) {
        joined.push_missing();
      } else {
        std::string both(a.texts().at(r));
        both += b.texts().at(r);
        joined.push(both);
      }
    }
    return column::of_texts(std::move(a.name), std::move(joined));
  }
  if (a.type == kind::boolean && b.type == kind::boolean) {
    std::vector<std::uint8_t>& ors = a.own_cells().booleans;
    const std::vector<std::uint8_t>& others = b.booleans();
    for (std::size_t r = 0; r < n; ++r)
      ors[r] |= others[r];
    return a;
  }
  // The running sum reuses a's storage when it already has the result's kind.
  if (counts_as_integer(a.type) && counts_as_integer(b.type)) {
    std::vector<std::int64_t> sums =
        a.type == kind::integer ? std::move(a.own_cells().integers) : std::vector<std::int64_t>(n);
    numeric_cells a_flags(a);
    numeric_cells b_cells(b);
    bool a_integers = a.type == kind::integer;
    for (std::size_t r = 0; r < n; ++r) {
      std::int64_t left = a_integers ? sums[r] : a_flags.integer(r);
      if (__builtin_add_overflow(left, b_cells.integer(r), &sums[r])) fail_overflow(count);
    }
    return column::of_integers(std::move(a.name), std::move(sums));
  }
  if (a.type == kind::real) {
    std::vector<double>& sums = a.own_cells().reals;
    numeric_cells b_cells(b);
    for (std::size_t r = 0; r < n; ++r)
      sums[r] += b_cells.real(r);
    return a;
  }
  std::vector<double> sums(n);
  numeric_cells a_cells(a);
  numeric_cells b_cells(b);
  for (std::size_t r = 0; r < n; ++r)
    sums[r] = a_cells.real(r) + b_cells.real(r);
  return column::of_reals(std::move(a.name), std::move(sums));
}

}  // namespace

run_column add_columns(run_column a, run_column b, const std::string& count) {
  if (!a.labels && !b.labels) {
    std::size_t n = std::max(a.cells.size(), b.cells.size());
    column sum = combine(fit_to_rows(std::move(a.cells), n), fit_to_rows(std::move(b.cells), n),
                         count, a.path, b.path);
    return {std::move(sum), nullptr, std::move(b.path)};
  }
  require_single_labels(a);
  require_single_labels(b);
  std::vector<label> a_numbers, b_numbers;
  const std::vector<label>& a_labels = labels_or_numbers(a, a_numbers);
  const std::vector<label>& b_labels = labels_or_numbers(b, b_numbers);
  auto a_index = index_labels(a_labels, a.path);
  auto b_index = index_labels(b_labels, b.path);
  // The union: a's labels, then b's that a lacks.
  auto ids = std::make_shared<run_labels>();
  ids->labels = a_labels;
  for (const label& l : b_labels) {
    if (!a_index.count(l)) ids->labels.push_back(l);
  }
  std::vector<std::size_t> a_rows(ids->labels.size());
  std::vector<std::size_t> b_rows(ids->labels.size());
  for (std::size_t i = 0; i < ids->labels.size(); ++i) {
    auto in_a = a_index.find(ids->labels[i]);
    auto in_b = b_index.find(ids->labels[i]);
    a_rows[i] = in_a == a_index.end() ? no_row : in_a->second;
    b_rows[i] = in_b == b_index.end() ? no_row : in_b->second;
  }
  column sum = combine(gather(a.cells, a_rows), gather(b.cells, b_rows), count, a.path, b.path);
  return {std::move(sum), std::move(ids), std::move(b.path)};
}

namespace {

// The kind a column takes once missing cells enter it, as gather gives it.
column with_missing_kind(column c) {
  if (c.type == kind::integer) {
    std::vector<double> reals(c.integers().begin(), c.integers().end());
    return column::of_reals(std::move(c.name), std::move(reals));
  }
  if (c.type == kind::boolean) c.type = kind::boolean_or_missing;
  return c;
}

// sum_sig over runs of which some carry labels. Summing pair by pair over
// the growing union of labels costs the union's size at every step, which
// grows with the runs. But a sum is present only at labels that every run
// so far has: the union adds nothing but missing cells. So the sum is kept
// over the shared labels, and the union only as a set, to tell at each step
// whether laying a side onto it would add missing cells, which changes that
// side's kind exactly as add_columns would.
run_column sum_labelled(std::vector<run_column> cols, const std::string& count) {
  run_column& first = cols.front();
  require_single_labels(first);
  std::vector<label> first_numbers;
  const std::vector<label>& first_labels = labels_or_numbers(first, first_numbers);
  auto first_index = index_labels(first_labels, first.path);
  std::unordered_set<label> everywhere_seen;  // the union, missing labels aside
  bool union_has_missing = false;
  std::vector<label> shared;
  std::vector<std::size_t> first_rows;
  for (std::size_t r = 0; r < first_labels.size(); ++r) {
    if (std::holds_alternative<std::monostate>(first_labels[r])) {
      union_has_missing = true;
      continue;
    }
    everywhere_seen.insert(first_labels[r]);
    shared.push_back(first_labels[r]);
    first_rows.push_back(r);
  }
  column sum = gather(first.cells, first_rows);
  std::string previous_path = first.path;
  for (std::size_t i = 1; i < cols.size(); ++i) {
    run_column& b = cols[i];
    require_single_labels(b);
    std::vector<label> b_numbers;
    const std::vector<label>& b_labels = labels_or_numbers(b, b_numbers);
    auto b_index = index_labels(b_labels, b.path);
    bool b_has_missing = b_index.size() != b_labels.size();
    std::size_t found = 0;
    std::size_t added = 0;
    for (const auto& [label, row] : b_index) {
      if (everywhere_seen.count(label) != 0) {
        ++found;
      } else {
        ++added;
      }
    }
    bool a_gains_missing = union_has_missing || b_has_missing || added > 0;
    bool b_gains_missing = union_has_missing || b_has_missing || found < everywhere_seen.size();
    for (const auto& [label, row] : b_index)
      everywhere_seen.insert(label);
    union_has_missing |= b_has_missing;

    std::vector<label> still_shared;
    std::vector<std::size_t> a_rows;
    std::vector<std::size_t> b_rows;
    for (std::size_t k = 0; k < shared.size(); ++k) {
      auto it = b_index.find(shared[k]);
      if (it == b_index.end()) continue;
      still_shared.push_back(std::move(shared[k]));
      a_rows.push_back(k);
      b_rows.push_back(it->second);
    }
    column a_side = gather(sum, a_rows);
    column b_side = gather(b.cells, b_rows);
    if (a_gains_missing) a_side = with_missing_kind(std::move(a_side));
    if (b_gains_missing) b_side = with_missing_kind(std::move(b_side));
    sum = combine(std::move(a_side), std::move(b_side), count, previous_path, b.path);
    shared = std::move(still_shared);
    previous_path = b.path;
  }
  auto ids = std::make_shared<run_labels>();
  ids->labels = std::move(shared);
  return {std::move(sum), std::move(ids), std::move(previous_path)};
}

}  // namespace

run_column sum_sig(std::vector<run_column> sig_cols, const std::string& count) {
  bool labelled = false;
  for (const run_column& c : sig_cols)
    labelled |= c.labels != nullptr;
  if (labelled && sig_cols.size() > 1) return sum_labelled(std::move(sig_cols), count);
  // Integer columns of one length, as the runs of one analysis have, are
  // summed in one pass, without the column made and the checks of kind and
  // length for each pair. The first run's cells are copied: they stay among
  // its own columns.
  bool alike = sig_cols.size() > 1;
  for (const run_column& c : sig_cols) {
    alike =
        alike && c.cells.type == kind::integer && c.cells.size() == sig_cols.front().cells.size();
  }
  if (alike) {
    std::vector<std::int64_t> sums = sig_cols.front().cells.integers();
    for (std::size_t i = 1; i < sig_cols.size(); ++i) {
      const std::vector<std::int64_t>& more = sig_cols[i].cells.integers();
      for (std::size_t r = 0; r < sums.size(); ++r) {
        if (__builtin_add_overflow(sums[r], more[r], &sums[r])) fail_overflow(count);
      }
      sig_cols[i].cells = column();
    }
    return {column::of_integers(std::move(sig_cols.front().cells.name), std::move(sums)), nullptr,
            std::move(sig_cols.back().path)};
  }
  run_column sum = std::move(sig_cols.front());
  for (std::size_t i = 1; i < sig_cols.size(); ++i) {
    sum = add_columns(std::move(sum), std::move(sig_cols[i]), count);
  }
  return sum;
}

}  // namespace quenlay
