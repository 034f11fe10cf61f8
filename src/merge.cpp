#include "merge.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "error.h"
#include "table/real_text.h"

namespace quenlay {

label label_of(const cell& c) {
  if (c.missing) return std::monostate{};
  switch (c.type) {
    case kind::integer:
      return c.integer;
    case kind::real:
      // A whole real is the integer it equals, so 3.0 finds 3.
      if (std::trunc(c.real) == c.real && c.real >= -0x1p63 && c.real < 0x1p63) {
        return static_cast<std::int64_t>(c.real);
      }
      return c.real;
    case kind::boolean:
    case kind::boolean_or_missing:
      return c.boolean;
    case kind::text:
      return std::string(c.text);
  }
  return std::monostate{};
}

std::shared_ptr<const run_labels> labels_of(const table& run) {
  if (!run.labels()) return nullptr;
  auto ids = std::make_shared<run_labels>();
  const std::vector<column>& fields = run.labels()->fields;
  ids->width = fields.size();
  if (ids->width == 1) {
    ids->labels.reserve(fields[0].size());
    for (std::size_t r = 0; r < fields[0].size(); ++r)
      ids->labels.push_back(label_of(fields[0].at(r)));
  }
  return ids;
}

namespace {

// Each statistic column: its name, its list, and whether it is summed into
// a count (the others are laid out in blocks).
struct statistic {
  const char* name;
  std::vector<run_column> statistics::*list;
  bool summed;
  bool statistics::*overflows = nullptr;  // of a count's running sum
};
const statistic statistic_columns[] = {
    {"Sig (Beta * BL)", &statistics::sig_beta, true, &statistics::sig_beta_overflows},
    {"Sig Scalar", &statistics::sig_node, true, &statistics::sig_node_overflows},
    {"Z (Beta * BL)", &statistics::beta_z, false},
    {"Z Scalar", &statistics::node_z, false},
    {"Mean (Beta * BL) NZ", &statistics::beta_non0, false},
    {"Mean Non 1 Scalar", &statistics::node_non1, false},
};

}  // namespace

void require_one_label_field(std::size_t fields, const std::string& path) {
  if (fields != 1) {
    throw error::in_file(path, "rows are labelled by " + std::to_string(fields) +
                                   " fields, which cannot match a single \"ID\"");
  }
}

const std::vector<std::string>& statistic_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const statistic& s : statistic_columns)
      v.emplace_back(s.name);
    return v;
  }();
  return names;
}

namespace {

// Adds a run's column of a count to those of the runs before it. While
// every one so far is an integer column of one length with numbered rows,
// as the runs of an analysis give, they are summed as they come into the
// sum that sum_sig starts from, which then stands for them all: one column
// is kept, not one a run. An overflow is then the sum's failure, reported
// where the sum would be made (`overflows`).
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

}  // namespace

void take_statistics(statistics& stats, const table& run, const std::string& file) {
  std::shared_ptr<const run_labels> ids = labels_of(run);
  for (const statistic& s : statistic_columns) {
    const column* c = run.find(s.name);
    if (c == nullptr) throw error::in_file(file, "no column " + quoted_name(s.name));
    // A copy shares the cells: the first run's stay among its own columns too.
    run_column taken{*c, ids, file};
    if (s.summed) {
      add_count(stats.*s.list, std::move(taken), stats.*s.overflows);
    } else {
      (stats.*s.list).push_back(std::move(taken));
    }
  }
}

bool is_positional(const column& key) {
  if (key.type != kind::integer) return false;
  for (std::size_t r = 0; r < key.size(); ++r) {
    if (key.integers()[r] != static_cast<std::int64_t>(r)) return false;
  }
  return true;
}

master_keys keys_of(const table& master) {
  const column& key = *master.key();
  return {&key, is_positional(key)};
}

namespace {

std::string describe(const label& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    char buf[max_real_chars];
    return std::string(buf, format_real(buf, *d));
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const auto* s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
  return "(missing)";
}

// The run's labels, or its row numbers as labels, made in `numbers`; the
// labels themselves are not copied.
const std::vector<label>& labels_or_numbers(const run_column& c, std::vector<label>& numbers) {
  if (c.labels) return c.labels->labels;
  numbers.resize(c.cells.size());
  for (std::size_t r = 0; r < numbers.size(); ++r)
    numbers[r] = static_cast<std::int64_t>(r);
  return numbers;
}

void require_single_labels(const run_column& c) {
  if (c.labels) require_one_label_field(c.labels->width, c.path);
}

// Label to row; a repeated label fails, naming the run. Missing labels match nothing.
std::unordered_map<label, std::size_t> index_labels(const std::vector<label>& labels,
                                                    const std::string& path) {
  std::unordered_map<label, std::size_t> index;
  index.reserve(labels.size());
  for (std::size_t r = 0; r < labels.size(); ++r) {
    if (std::holds_alternative<std::monostate>(labels[r])) continue;
    if (!index.emplace(labels[r], r).second) {
      throw error::in_file(path, "the row label " + describe(labels[r]) + " appears twice");
    }
  }
  return index;
}

// The run row that a master key names, read as a row number.
std::size_t row_of_key(const cell& key, std::size_t rows) {
  if (key.missing) return no_row;
  if (key.type == kind::integer) {
    return key.integer >= 0 && static_cast<std::uint64_t>(key.integer) < rows
               ? static_cast<std::size_t>(key.integer)
               : no_row;
  }
  if (key.type == kind::real && std::trunc(key.real) == key.real && key.real >= 0 &&
      key.real < static_cast<double>(rows)) {
    return static_cast<std::size_t>(key.real);
  }
  return no_row;
}

bool counts_as_integer(kind k) {
  return k == kind::integer || k == kind::boolean;
}

// A numeric or boolean column's cells read by row, as reals or integers,
// with its storage looked up once rather than at every row.
class numbers {
 public:
  explicit numbers(const column& c)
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

namespace {

[[noreturn]] void fail_overflow(const std::string& count) {
  throw error::plain(quoted_name(count) + " overflows: a sum exceeds the 64-bit integer range");
}

}  // namespace

// Cell-by-cell sum of two columns of equal length; the result keeps a's name.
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
    numbers a_flags(a);
    numbers b_numbers(b);
    bool a_integers = a.type == kind::integer;
    for (std::size_t r = 0; r < n; ++r) {
      std::int64_t left = a_integers ? sums[r] : a_flags.integer(r);
      if (__builtin_add_overflow(left, b_numbers.integer(r), &sums[r])) fail_overflow(count);
    }
    return column::of_integers(std::move(a.name), std::move(sums));
  }
  if (a.type == kind::real) {
    std::vector<double>& sums = a.own_cells().reals;
    numbers b_numbers(b);
    for (std::size_t r = 0; r < n; ++r)
      sums[r] += b_numbers.real(r);
    return a;
  }
  std::vector<double> sums(n);
  numbers a_numbers(a);
  numbers b_numbers(b);
  for (std::size_t r = 0; r < n; ++r)
    sums[r] = a_numbers.real(r) + b_numbers.real(r);
  return column::of_reals(std::move(a.name), std::move(sums));
}

column separator(std::string name, std::size_t rows) {
  return column::of_texts(std::move(name), text_cells::constant({}, rows));
}

// Whether a clash on `name` comes from a column of the first run that
// bears the name of one the master makes: a count, a separator, or a
// block column of a run given once (a run given twice clashes with itself).
bool first_run_has_masters_name(const std::string& name, const std::vector<std::string>& files) {
  if (name == "No Sig Betas" || name == "No Sig Nodes") return true;
  if (name.find_first_not_of(' ') == std::string::npos) return true;
  for (const statistic& s : statistic_columns) {
    std::string prefix = block_name(s.name, "");
    if (s.summed || !name.starts_with(prefix)) continue;
    return std::count(files.begin(), files.end(), name.substr(prefix.size())) == 1;
  }
  return false;
}

// Fails naming `name` if the master has a column of that name already; one
// of the first run's that the master would make itself most likely means
// that the first run is a master written earlier.
void require_free(const table& master, const std::string& name,
                  const std::vector<std::string>& files) {
  if (master.has_column(name)) {
    std::string detail =
        "cannot add column " + quoted_name(name) + ": the master already has a column of that name";
    if (first_run_has_masters_name(name, files)) {
      detail += "; the first run '" + files.front() + "' looks like a master.csv written earlier";
    }
    throw error::plain(std::move(detail));
  }
}

void insert_separator(table& master, std::string name, const std::vector<std::string>& files) {
  require_free(master, name, files);
  master.insert_front(separator(std::move(name), master.rows()));
}

// Checks the name before laying out the cells, so a clash is named first.
void insert_placed(table& master, std::string name, run_column source, const master_keys& keys,
                   const std::vector<std::string>& files) {
  require_free(master, name, files);
  column c = place_by_key(std::move(source), keys);
  c.name = std::move(name);
  master.insert_front(std::move(c));
}

}  // namespace

column place_by_key(run_column source, const master_keys& keys) {
  const column& key = *keys.key;
  std::size_t n = key.size();
  if (!source.labels) {
    // Keys 0..n-1 pick rows 0..n-1: the column itself, cut or padded.
    if (keys.positional) return fit_to_rows(std::move(source.cells), n);
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i)
      rows[i] = row_of_key(key.at(i), source.cells.size());
    return gather(source.cells, rows);
  }
  require_single_labels(source);
  auto picked = keys.rows_by_labels.find(source.labels.get());
  if (picked == keys.rows_by_labels.end()) {
    auto index = index_labels(source.labels->labels, source.path);
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = index.find(label_of(key.at(i)));
      rows[i] = it == index.end() ? no_row : it->second;
    }
    picked =
        keys.rows_by_labels
            .emplace(source.labels.get(), master_keys::picked_rows{source.labels, std::move(rows)})
            .first;
  }
  return gather(source.cells, picked->second.rows);
}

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
  // length for each pair (2,000 runs of 500 rows: 5-10 ms a count). The
  // first run's cells are copied: they stay among its own columns.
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

std::string block_name(const std::string& statistic, const std::string& file) {
  return statistic + " - " + file;
}

void append_cols(table& master, std::vector<run_column> cols,
                 const std::vector<std::string>& file_names, const master_keys& keys) {
  // Walking back while inserting at the front leaves run 1 leftmost.
  for (std::size_t i = cols.size(); i-- > 0;) {
    std::string name = block_name(cols[i].cells.name, file_names[i]);
    insert_placed(master, std::move(name), std::move(cols[i]), keys, file_names);
  }
}

namespace {
void assemble_keyed(table& master, const std::vector<std::string>& files, statistics stats,
                    const master_keys& keys);
}  // namespace

void assemble(table& master, const std::vector<std::string>& files, statistics stats) {
  if (master.rows() == 0) {
    // A first run without rows takes its rows from the last run that has some.
    for (std::size_t i = stats.node_z.size(); i-- > 0;) {
      std::size_t m = stats.node_z[i].cells.size();
      if (m == 0) continue;
      std::vector<std::int64_t> numbers(m);
      for (std::size_t r = 0; r < m; ++r)
        numbers[r] = static_cast<std::int64_t>(r);
      master.reset_rows(column::of_integers(master.key()->name, std::move(numbers)));
      break;
    }
  }
  assemble_keyed(master, files, std::move(stats), keys_of(master));
}

void assemble_piece(table& master, const std::vector<std::string>& files, statistics stats) {
  assemble_keyed(master, files, std::move(stats), {&*master.key(), true});
}

namespace {

void assemble_keyed(table& master, const std::vector<std::string>& files, statistics stats,
                    const master_keys& keys) {
  insert_separator(master, "", files);
  append_cols(master, std::move(stats.node_z), files, keys);
  insert_separator(master, " ", files);
  append_cols(master, std::move(stats.beta_z), files, keys);
  insert_separator(master, "  ", files);
  append_cols(master, std::move(stats.node_non1), files, keys);
  insert_separator(master, "   ", files);
  append_cols(master, std::move(stats.beta_non0), files, keys);
  insert_separator(master, "    ", files);
  if (stats.sig_beta_overflows) fail_overflow("No Sig Betas");
  run_column betas = sum_sig(std::move(stats.sig_beta), "No Sig Betas");
  if (stats.sig_node_overflows) fail_overflow("No Sig Nodes");
  run_column nodes = sum_sig(std::move(stats.sig_node), "No Sig Nodes");
  insert_placed(master, "No Sig Nodes", std::move(nodes), keys, files);
  insert_placed(master, "No Sig Betas", std::move(betas), keys, files);
}

}  // namespace

}  // namespace quenlay
