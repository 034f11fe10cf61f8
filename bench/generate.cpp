// generate DIR RUNS ROWS [SEED]: writes RUNS synthetic run files of ROWS rows
// each, DIR/run0001.csv ..., shaped like real per-node results (14 columns,
// about 170 bytes a row). The same arguments always give the same bytes.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64: fast, and the same on every
// platform. Only integer arithmetic and exact double scaling are used below,
// never libm, so the bytes do not depend on the C library either.
struct rng {
  std::uint64_t s[4];

  explicit rng(std::uint64_t seed) {
    for (auto& word : s) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next() {
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }

  // Uniform in [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform integer in [0, n).
  unsigned below(unsigned n) { return static_cast<unsigned>((next() >> 32) * n >> 32); }
  // Roughly normal (Irwin-Hall of four uniforms), mean 0, sd 1.
  double normal() {
    return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772;
  }
};

// Output buffer flushed to a FILE in large blocks.
class writer {
 public:
  explicit writer(std::FILE* f) : f_(f), buf_(1 << 20) {}
  ~writer() { flush(); }

  void reserve(std::size_t n) {
    if (buf_.size() - used_ < n) flush();
  }
  void put(std::string_view s) {
    std::memcpy(buf_.data() + used_, s.data(), s.size());
    used_ += s.size();
  }
  void put(char c) { buf_[used_++] = c; }
  void put_uint(std::uint64_t v) {
    auto r = std::to_chars(buf_.data() + used_, buf_.data() + buf_.size(), v);
    used_ = static_cast<std::size_t>(r.ptr - buf_.data());
  }
  // 17 significant digits, as printf("%.17g") and analysis programs print
  // them: mostly longer than the shortest form that reads back the same.
  void put_real17(double v) {
    auto r = std::to_chars(buf_.data() + used_, buf_.data() + buf_.size(), v,
                           std::chars_format::general, 17);
    used_ = static_cast<std::size_t>(r.ptr - buf_.data());
  }
  // Four decimals, as a probability column is usually printed.
  void put_fixed4(double v) {
    auto r = std::to_chars(buf_.data() + used_, buf_.data() + buf_.size(), v,
                           std::chars_format::fixed, 4);
    used_ = static_cast<std::size_t>(r.ptr - buf_.data());
  }
  bool flush() {
    if (used_ != 0 && std::fwrite(buf_.data(), 1, used_, f_) != used_) ok_ = false;
    used_ = 0;
    return ok_;
  }

 private:
  std::FILE* f_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

constexpr std::string_view header =
    "ID,Node,Branch Length,Count,Sig (Beta * BL),Sig Scalar,Z (Beta * BL),Z Scalar,"
    "Mean (Beta * BL) NZ,Mean Non 1 Scalar,Mean Beta,Mean Scalar,Posterior,Descendants\n";

// Widest row: 20-digit ID and node name, 8 reals of at most 24 characters,
// a short count, the list and separators. Well under this bound.
constexpr std::size_t max_row = 512;

bool write_run(const std::string& path, std::uint64_t seed, unsigned run, std::uint64_t rows) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "generate: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // One stream per run, so the bytes do not depend on the number of threads.
  rng r(seed * 0x100000001b3ULL + run);
  bool ok;
  {
    writer w(f);
    w.reserve(header.size());
    w.put(header);
    for (std::uint64_t id = 0; id < rows; ++id) {
      w.reserve(max_row);
      w.put_uint(id);
      w.put(",n");
      w.put_uint(id);
      w.put(',');
      w.put_real17(0.1 + 0.9 * r.uniform() * r.uniform());  // branch length
      w.put(',');
      w.put_uint(r.below(20));  // count
      const bool sig_beta = r.below(100) < 12;
      const bool sig_node = r.below(100) < 9;
      w.put(sig_beta ? ",1," : ",0,");
      w.put(sig_node ? '1' : '0');
      w.put(',');
      w.put_real17(r.normal() + (sig_beta ? 2.5 : 0.0));  // Z (Beta * BL)
      w.put(',');
      w.put_real17(r.normal() + (sig_node ? 2.5 : 0.0));  // Z Scalar
      w.put(',');
      w.put_real17(0.5 * r.normal());  // Mean (Beta * BL) NZ
      w.put(',');
      w.put_real17(1.0 + 2.0 * r.uniform());  // Mean Non 1 Scalar
      w.put(',');
      w.put_real17(0.4 + r.uniform());  // Mean Beta
      w.put(',');
      w.put_real17(0.5 + r.uniform());  // Mean Scalar
      w.put(',');
      if (r.below(100) < 5) {
        w.put("NA");
      } else {
        w.put_fixed4(r.uniform());  // Posterior
      }
      w.put(",\"sp");
      const unsigned species = 1 + r.below(3);
      for (unsigned k = 0; k < species; ++k) {
        if (k != 0) w.put(",sp");
        w.put_uint(1 + r.below(30));
      }
      w.put("\"\n");
    }
    ok = w.flush();
  }
  if (std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "generate: cannot write %s\n", path.c_str());
  return ok;
}

bool parse(const char* text, std::uint64_t& out) {
  const char* end = text + std::strlen(text);
  auto r = std::from_chars(text, end, out);
  return r.ec == std::errc{} && r.ptr == end && end != text;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 0, rows = 0, seed = 1;
  if (argc < 4 || argc > 5 || !parse(argv[2], runs) || !parse(argv[3], rows) ||
      (argc == 5 && !parse(argv[4], seed)) || runs == 0 || runs > 999999) {
    std::fprintf(stderr, "usage: generate DIR RUNS ROWS [SEED]\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "generate: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }

  // Files are independent; a few threads make the large workloads quick to
  // generate without taking the whole machine.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = static_cast<unsigned>(std::min<std::uint64_t>({runs, 8, hw}));
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::uint64_t i; ok && (i = next++) < runs;) {
        char name[32];
        std::snprintf(name, sizeof name, "/run%04u.csv", static_cast<unsigned>(i + 1));
        if (!write_run(dir + name, seed, static_cast<unsigned>(i), rows)) ok = false;
      }
    });
  }
  for (auto& t : pool)
    t.join();
  return ok ? 0 : 1;
}
