/*
 * Keeps one buffer slot per run, filled when of() is first asked for the run and handed out again
 * until drop() empties it. Locks guard only the spare buffer and the identities first seen, not
 * the slots, so two threads must not ask for or drop the same run at once.
 */
#include "run_bytes.h"

#include <sys/stat.h>

#include <new>

#include "table/reader.h"
#include "table/records.h"

namespace quenlay {

run_bytes::run_bytes(const std::vector<std::string>& files, bool windowed)
    : files_(files),
      windowed_(windowed),
      buffers_(files.size()),
      first_seen_(files.size()),
      failures_(files.size()) {}

byte_buffer& run_bytes::of(std::size_t i, bool populate, std::size_t read_below) {
  if (failures_[i]) std::rethrow_exception(failures_[i]);
  if (!buffers_[i]) {
    std::unique_ptr<byte_buffer> buffer;
    {
      std::lock_guard lock(spare_mutex_);
      buffer = spare_ ? std::move(spare_) : std::make_unique<byte_buffer>();
    }
    // The outer try encloses the handler for bad_alloc, so the failure kept for later calls is the
    // one that names the run.
    try {
      try {
        read_input(files_[i], *buffer, populate, spilled_from, read_below);
      } catch (const std::bad_alloc&) {
        buffer->clear();
        fail_out_of_memory(files_[i]);
      }
    } catch (...) {
      failures_[i] = std::current_exception();
      throw;
    }
    buffers_[i] = std::move(buffer);
    check_same_as_first(i, buffers_[i]->identity());
  } else if (populate) {
    buffers_[i]->populate();
  }
  return *buffers_[i];
}

void run_bytes::check_unchanged(std::size_t i) const {
  if (buffers_[i]) buffers_[i]->check_unchanged(files_[i]);
}

void run_bytes::check_same_as_first(std::size_t i, const std::optional<file_identity>& now) {
  if (!now) return;
  std::lock_guard lock(first_seen_mutex_);
  // The first identity stays the reference and is never replaced, so each later reading is
  // compared with the first.
  if (!first_seen_[i]) {
    first_seen_[i] = now;
  } else if (now->changed_since(*first_seen_[i])) {
    fail_changed(files_[i]);
  }
}

void run_bytes::drop(std::size_t i) {
  if (!buffers_[i]) return;
  buffers_[i]->clear();
  std::lock_guard lock(spare_mutex_);
  if (!spare_) spare_ = std::move(buffers_[i]);
  // A buffer moved to the spare has left the slot null already; with a spare at hand, this frees
  // the buffer.
  buffers_[i].reset();
}

std::optional<std::uint64_t> run_bytes::plain_file_size(std::size_t i) const {
  const std::string& file = files_[i];
  struct stat st;
  if (file == "-" || is_compressed(file) || ::stat(expand_home(file).c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool run_bytes::read_through_window(std::size_t i) const {
  if (!windowed_) return false;
  std::optional<std::uint64_t> size = plain_file_size(i);
  // A run without a plain file's size gives false here, as does one under the threshold.
  return size && *size >= read_not_mapped_below;
}

}  // namespace quenlay
