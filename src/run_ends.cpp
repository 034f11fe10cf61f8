#include "run_ends.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "run_bytes.h"
#include "table/descriptor.h"
#include "table/input.h"

namespace quenlay {
namespace {

// The bytes read at each end: a header of a few hundred columns, and a last
// row of some hundred bytes, fit with room to spare.
constexpr std::size_t head_bytes = std::size_t{64} << 10;
constexpr std::size_t tail_bytes = std::size_t{16} << 10;

// The fields of one line, unquoted; nothing where a quote is left open.
std::optional<std::vector<std::string>> split_line(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '"') {
      quoted = true;
    } else {
      fields.back() += c;
    }
  }
  if (quoted) return std::nullopt;
  return fields;
}

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The line of `head` from `from`, up to the first line feed outside quotes,
// and where the next begins; nothing where `head` ends first and is not
// the whole file.
std::optional<std::pair<std::string_view, std::size_t>> line_at(std::string_view head,
                                                                std::size_t from, bool whole) {
  bool quoted = false;
  for (std::size_t i = from; i < head.size(); ++i) {
    if (head[i] == '"') quoted = !quoted;
    if (head[i] == '\n' && !quoted)
      return std::pair{without_line_end(head.substr(from, i + 1 - from)), i + 1};
  }
  if (whole && !quoted && from < head.size())
    return std::pair{without_line_end(head.substr(from)), head.size()};
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> rows_by_last_id(std::string_view head, std::string_view tail,
                                             std::uint64_t file_size) {
  bool whole = tail.size() == file_size;
  bool head_whole = head.size() == file_size;
  std::size_t from = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto header = line_at(head, from, head_whole);
  if (!header) return std::nullopt;
  std::optional<std::vector<std::string>> names = split_line(header->first);
  if (!names) return std::nullopt;
  auto id = std::find(names->begin(), names->end(), "ID");
  if (id == names->end()) return std::nullopt;
  std::size_t at = static_cast<std::size_t>(id - names->begin());
  // The ID of a row of as many fields as the header has names.
  auto id_of = [&](std::string_view line) -> std::optional<std::string> {
    std::optional<std::vector<std::string>> fields = split_line(line);
    if (!fields || fields->size() != names->size()) return std::nullopt;
    return (*fields)[at];
  };
  std::string_view body = without_line_end(tail);
  std::size_t start = body.rfind('\n');
  // A last line that starts the file is the header: a run without rows.
  if (start == std::string_view::npos)
    return whole ? std::optional<std::uint64_t>(0) : std::nullopt;
  // IDs that do not start at 0 are no row numbers, whatever the last says.
  auto first_row = line_at(head, header->second, head_whole);
  if (!first_row || id_of(first_row->first) != "0") return std::nullopt;
  std::optional<std::string> last = id_of(body.substr(start + 1));
  if (!last) return std::nullopt;
  const std::string& field = *last;
  std::uint64_t number = 0;
  auto [end, failed] = std::from_chars(field.data(), field.data() + field.size(), number);
  if (failed != std::errc() || end != field.data() + field.size() || field.empty() ||
      field.size() > 18 || (field.size() > 1 && field[0] == '0'))
    return std::nullopt;
  return number + 1;
}

namespace {

// The rows that run file `path`'s ends suggest, reading them with two preads.
std::optional<std::uint64_t> rows_of_file(const std::string& path) {
  file_descriptor fd(::open(expand_home(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size <= 0) return std::nullopt;
  auto read_at = [&](std::size_t bytes, off_t at) -> std::optional<std::string> {
    std::string text(bytes, '\0');
    ssize_t got = ::pread(fd.get(), text.data(), bytes, at);
    if (got != static_cast<ssize_t>(bytes)) return std::nullopt;
    return text;
  };
  std::uint64_t file_size = static_cast<std::uint64_t>(size);
  std::optional<std::string> head = read_at(std::min<std::uint64_t>(head_bytes, file_size), 0);
  std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(tail_bytes, file_size));
  std::optional<std::string> tail = read_at(tail_size, size - static_cast<off_t>(tail_size));
  if (!head || !tail) return std::nullopt;
  return rows_by_last_id(*head, *tail, file_size);
}

}  // namespace

bool run_ends_differ(const std::vector<std::string>& files, const run_bytes& bytes) {
  if (files.size() < 2) return false;
  // A small first run streams in few pieces, which soon find a length that
  // differs; thousands of small runs would pay more for their ends.
  std::optional<std::uint64_t> first_size = bytes.plain_file_size(0);
  if (!first_size || *first_size < read_not_mapped_below) return false;
  std::optional<std::uint64_t> first = rows_of_file(files[0]);
  if (!first) return false;
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (!bytes.can_read_again(i)) continue;
    std::optional<std::uint64_t> rows = rows_of_file(files[i]);
    if (rows && *rows != *first) return true;
  }
  return false;
}

}  // namespace quenlay
