/*
 * Builds failure messages: the path and line lead the detail when they are known, and system
 * failures end in strerror's text.
 */
#include "table/error.h"

#include <cstring>

namespace quenlay {

error::error(std::string path, std::size_t line, std::string detail, bool usage)
    : path_(std::move(path)), line_(line), detail_(std::move(detail)), usage_(usage) {
  if (!path_.empty()) {
    message_.append(path_);
    if (line_ != 0) message_.append(":").append(std::to_string(line_));
    message_.append(": ");
  }
  message_ += detail_;
}

error error::system(std::string verb, const std::string& path, int errno_value) {
  return general(std::move(verb) + " '" + path + "': " + std::strerror(errno_value));
}

std::string quoted_name(const std::string& name) {
  return "\"" + name + "\"";
}

}  // namespace quenlay
