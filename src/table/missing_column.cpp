#include "table/missing_column.h"

#include <algorithm>
#include <vector>

#include "error.h"

namespace quenlay {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Edits (insert, delete, replace) between two names, ignoring ASCII case:
// "id" is taken for "ID".
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The header's one field, when it seems to split on something else than a
// comma: the more frequent of tab and semicolon.
const char* other_separator(std::span<const std::string_view> names) {
  if (names.size() != 1) return nullptr;
  auto tabs = std::count(names[0].begin(), names[0].end(), '\t');
  auto semicolons = std::count(names[0].begin(), names[0].end(), ';');
  if (tabs == 0 && semicolons == 0) return nullptr;
  return tabs >= semicolons ? "tab" : "semicolon";
}

// A name for the list, cut short if long, at a character's start.
std::string listed_name(std::string_view name) {
  constexpr std::size_t longest = 60;
  if (name.size() <= longest) return quoted_name(std::string(name));
  std::size_t cut = longest;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
    --cut;
  return quoted_name(std::string(name.substr(0, cut)) + "...");
}

}  // namespace

std::string missing_column(std::string_view name, std::span<const std::string_view> names) {
  std::string detail = "no column " + quoted_name(std::string(name));
  if (const char* separator = other_separator(names)) {
    return detail + "; the file looks " + separator +
           "-separated, but run files are comma-separated";
  }
  if (names.empty()) return detail + "; the file has none";
  // Enough names to recognise the file by, not a screenful.
  constexpr std::size_t most_names = 10, most_bytes = 200;
  detail += "; it has ";
  std::size_t listed = 0, bytes = 0;
  for (; listed < names.size() && listed < most_names && bytes < most_bytes; ++listed) {
    std::string quoted = listed_name(names[listed]);
    bytes += quoted.size();
    detail += (listed == 0 ? "" : ", ") + quoted;
  }
  if (listed < names.size()) detail += " and " + std::to_string(names.size() - listed) + " more";
  // Close: a typo or two for a long name, one for a short one.
  std::size_t allowed = std::max<std::size_t>(1, name.size() / 5);
  const std::string_view* nearest = nullptr;
  std::size_t nearest_distance = allowed + 1;
  for (const std::string_view& candidate : names) {
    std::size_t longer = std::max(name.size(), candidate.size());
    if (longer - std::min(name.size(), candidate.size()) > allowed) continue;
    std::size_t d = distance(name, candidate);
    if (d < nearest_distance) {
      nearest = &candidate;
      nearest_distance = d;
    }
  }
  if (nearest != nullptr) detail += " (did you mean " + quoted_name(std::string(*nearest)) + "?)";
  return detail;
}

}  // namespace quenlay
