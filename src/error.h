// The one failure type of the tool: what went wrong and where.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace quenlay {

// A failure carries its object: the file it concerns (if any), the line in
// that file (if any) and a description that already quotes any column name.
// main() alone turns it into a diagnostic and an exit status.
class error : public std::exception {
 public:
  error(std::string path, std::size_t line, std::string detail, bool usage = false);

  // Factories for the failures that more than one place raises.
  static error usage(std::string detail) { return error({}, 0, std::move(detail), true); }
  // A failure of no file in particular.
  static error plain(std::string detail) { return error({}, 0, std::move(detail)); }
  static error in_file(std::string path, std::string detail) {
    return error(std::move(path), 0, std::move(detail));
  }
  static error at_line(std::string path, std::size_t line, std::string detail) {
    return error(std::move(path), line, std::move(detail));
  }
  // "cannot open 'p': reason" from an errno value.
  static error system(std::string verb, const std::string& path, int errno_value);
  // Memory ran out while `path` was read: a failure of the machine, not of
  // the run, that no other run's failure goes before.
  static error out_of_memory(const std::string& path) {
    error e = plain("out of memory while reading '" + path + "'");
    e.out_of_memory_ = true;
    return e;
  }

  const std::string& path() const { return path_; }
  std::size_t line() const { return line_; }
  const std::string& detail() const { return detail_; }
  bool is_usage() const { return usage_; }
  bool is_out_of_memory() const { return out_of_memory_; }

  // "path:line: detail", "path: detail" or "detail", made printable.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string path_;
  std::size_t line_;
  std::string detail_;
  bool usage_;
  bool out_of_memory_ = false;
  std::string message_;
};

// Column names in messages are quoted the same way everywhere.
std::string quoted_name(const std::string& name);

// `text` with every control character and every byte that is not part of
// valid UTF-8 escaped ("\n", "\r", "\t", "\xHH"), so that a diagnostic
// holding it stays one line. Backslashes are left as they are.
std::string printable(std::string_view text);

// The same, written to `fd` with no allocation: for a signal handler.
void write_printable(int fd, const char* text) noexcept;

}  // namespace quenlay
