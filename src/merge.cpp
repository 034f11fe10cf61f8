#include "merge.h"

#include <algorithm>
#include <array>

#include "error.h"

namespace quenlay {

namespace {

// Each statistic column: its name, its list, and whether it is summed into
// a count (the others are laid out in blocks).
struct statistic {
  const char* name;
  std::vector<run_column> statistics::*list;
  bool summed;
  bool statistics::*overflows = nullptr;                // of a count's running sum
  std::vector<run_column> statistics::*kept = nullptr;  // a count's runs', kept apart
};
const statistic statistic_columns[] = {
    {"Sig (Beta * BL)", &statistics::sig_beta, true, &statistics::sig_beta_overflows,
     &statistics::kept_sig_beta},
    {"Sig Scalar", &statistics::sig_node, true, &statistics::sig_node_overflows,
     &statistics::kept_sig_node},
    {"Z (Beta * BL)", &statistics::beta_z, false},
    {"Z Scalar", &statistics::node_z, false},
    {"Mean (Beta * BL) NZ", &statistics::beta_non0, false},
    {"Mean Non 1 Scalar", &statistics::node_non1, false},
};

}  // namespace

const std::vector<std::string>& statistic_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const statistic& s : statistic_columns)
      v.emplace_back(s.name);
    return v;
  }();
  return names;
}

void take_statistics(statistics& stats, const table& run, const std::string& file) {
  std::shared_ptr<const run_labels> ids = labels_of(run);
  for (const statistic& s : statistic_columns) {
    const column* c = run.find(s.name);
    if (c == nullptr) throw error::in_file(file, "no column " + quoted_name(s.name));
    // A copy shares the cells: the first run's stay among its own columns too.
    run_column taken{*c, ids, file};
    if (s.summed) {
      if (stats.keep_run_counts) (stats.*s.kept).push_back(taken);
      add_count(stats.*s.list, std::move(taken), stats.*s.overflows);
    } else {
      (stats.*s.list).push_back(std::move(taken));
    }
  }
}

namespace {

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

std::string block_name(const std::string& statistic, const std::string& file) {
  return statistic + " - " + file;
}

namespace {

// The names that only a master's own columns have: the counts', and the
// blocks' prefixes; with the bytes they and the separators begin with, and
// the fewest bytes they take, by which most names of a run's header are
// passed over.
struct masters_names {
  std::vector<std::string> counts;
  std::vector<std::string> blocks;  // the prefixes, a file name follows
  std::array<bool, 256> first{};
  std::size_t shortest = 0;
};

const masters_names& masters() {
  static const masters_names made = [] {
    masters_names m;
    m.counts = {"No Sig Betas", "No Sig Nodes"};
    for (const statistic& s : statistic_columns) {
      if (!s.summed) m.blocks.push_back(block_name(s.name, ""));
    }
    m.first[' '] = true;  // a separator's
    m.shortest = m.counts[0].size();
    for (const std::vector<std::string>* names : {&m.counts, &m.blocks}) {
      for (const std::string& name : *names) {
        m.first[static_cast<unsigned char>(name.front())] = true;
        m.shortest = std::min(m.shortest, name.size() + (names == &m.blocks ? 1 : 0));
      }
    }
    return m;
  }();
  return made;
}

}  // namespace

std::string master_mark(const std::vector<std::string_view>& names) {
  const masters_names& m = masters();
  bool counts[2] = {false, false};
  std::string_view separator, block;
  for (std::string_view name : names) {
    if (name.empty() || !m.first[static_cast<unsigned char>(name.front())]) continue;
    if (name.front() == ' ') {
      if (separator.empty() && name.find_first_not_of(' ') == name.npos) separator = name;
      continue;
    }
    if (name.size() < m.shortest) continue;
    for (std::size_t c = 0; c < 2; ++c)
      counts[c] = counts[c] || name == m.counts[c];
    // The statistics' own names begin as their blocks' do: the dash of
    // " - " tells them apart before the whole prefix is compared.
    for (const std::string& prefix : m.blocks) {
      std::size_t n = prefix.size();
      if (block.empty() && name.size() > n && name[0] == prefix[0] && name[n - 2] == '-' &&
          name.starts_with(prefix))
        block = name;
    }
  }
  if (counts[0] && counts[1]) {
    return "the columns " + quoted_name(m.counts[0]) + " and " + quoted_name(m.counts[1]);
  }
  if (!separator.empty()) return "a separator column " + quoted_name(std::string(separator));
  if (!block.empty()) return "the column " + quoted_name(std::string(block));
  return {};
}

void insert_block(table& master, std::vector<run_column> cols,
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
  insert_block(master, std::move(stats.node_z), files, keys);
  insert_separator(master, " ", files);
  insert_block(master, std::move(stats.beta_z), files, keys);
  insert_separator(master, "  ", files);
  insert_block(master, std::move(stats.node_non1), files, keys);
  insert_separator(master, "   ", files);
  insert_block(master, std::move(stats.beta_non0), files, keys);
  insert_separator(master, "    ", files);
  if (stats.sig_beta_overflows) fail_overflow("No Sig Betas");
  run_column betas = sum_sig(std::move(stats.sig_beta), "No Sig Betas");
  if (stats.sig_node_overflows) fail_overflow("No Sig Nodes");
  run_column nodes = sum_sig(std::move(stats.sig_node), "No Sig Nodes");
  insert_placed(master, "No Sig Nodes", std::move(nodes), keys, files);
  insert_placed(master, "No Sig Betas", std::move(betas), keys, files);
  // Pushed unchecked: these are no columns of the master's, so no name clashes.
  for (auto kept : {&statistics::kept_sig_beta, &statistics::kept_sig_node}) {
    std::vector<run_column>& cols = stats.*kept;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      std::string name = block_name(cols[i].cells.name, files[i]);
      column c = place_by_key(std::move(cols[i]), keys);
      c.name = std::move(name);
      master.push_back(std::move(c));
    }
  }
}

}  // namespace

void piece_assembly::take(std::size_t i, table run) {
  take_statistics(stats_, run, files_[i]);
  if (i == 0) master_ = std::move(run);
}

table piece_assembly::finish() && {
  master_.set_row_key("ID");
  assemble_piece(master_, files_, std::move(stats_));
  return std::move(master_);
}

}  // namespace quenlay
