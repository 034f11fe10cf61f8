// The file that a new master is written to: filled beside its target and
// renamed over it only when complete, so the target is replaced whole or not
// at all.
#pragma once

#include <string>
#include <string_view>

namespace quenlay {

class output_file {
 public:
  // Creates a new file next to `path`, never reusing an existing name.
  explicit output_file(const std::string& path);
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  // Without commit(), removes the file: a failure leaves nothing behind.
  ~output_file();

  void write(std::string_view data);
  // Closes the file and renames it over the target.
  void commit();

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// The temporary file that an output_file is filling, or null: a signal
// handler may remove it when the run is interrupted.
const char* unfinished_output();

}  // namespace quenlay
