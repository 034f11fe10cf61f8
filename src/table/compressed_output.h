// Compressing the master on its way to the file: gzip as independent members
// of about 1 MiB, each compressed on a worker and written in order, or zstd
// through libzstd's own workers. Every compressed byte comes from a library.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenlay {

enum class compression { none, gzip, zstd };

// What the ending of `path` (".gz" or ".zst", any case) says the output is
// compressed in; none for any other.
compression compression_of(const std::string& path);

// "gzip" or "zstd".
const char* name_of(compression kind);

// The levels that `kind` (not none) takes, and the one used without --level.
struct level_range {
  int least, most, usual;
};
level_range levels_of(compression kind);

// Takes the plain bytes of a file in order and hands their compression, in
// order and on the calling thread, to `out`. Destroyed before finish(), it
// stops its workers and hands on nothing more.
class compressing_sink {
 public:
  using output = std::function<void(std::string_view)>;
  compressing_sink() = default;
  compressing_sink(const compressing_sink&) = delete;
  compressing_sink& operator=(const compressing_sink&) = delete;
  virtual ~compressing_sink() = default;

  virtual void write(std::string_view data) = 0;
  // Compresses and hands on what is left, ending the compressed data.
  virtual void finish() = 0;
};

// A sink for `kind` (not none) at `level` (the usual one when none) on
// `threads` threads; `target` names the output in diagnostics, quoted if a
// file's name.
std::unique_ptr<compressing_sink> make_compressing_sink(compression kind, std::optional<int> level,
                                                        std::size_t threads, std::string target,
                                                        compressing_sink::output out);

// The plain bytes of a gzip member, for tests: independent members are what
// let readers start anywhere, and a member of about this size is written.
inline constexpr std::size_t gzip_member_bytes = std::size_t{1} << 20;

}  // namespace quenlay
