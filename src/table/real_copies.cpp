#include "table/real_copies.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "threads.h"

namespace quenlay {

namespace {

std::uint64_t hash_reals(const std::vector<double>& reals, std::size_t step) {
  // Four independent chains, so that one multiplication need not wait for
  // the one before it.
  constexpr std::uint64_t prime = 0x100000001b3ULL;
  std::uint64_t lanes[4] = {reals.size(), 1, 2, 3};
  std::size_t i = 0;
  for (; i + 3 * step < reals.size(); i += 4 * step) {
    for (std::size_t k = 0; k < 4; ++k)
      lanes[k] = (lanes[k] ^ std::bit_cast<std::uint64_t>(reals[i + k * step])) * prime;
  }
  for (; i < reals.size(); i += step)
    lanes[0] = (lanes[0] ^ std::bit_cast<std::uint64_t>(reals[i])) * prime;
  return ((lanes[0] * prime ^ lanes[1]) * prime ^ lanes[2]) * prime ^ lanes[3];
}

}  // namespace

std::vector<std::size_t> find_copies(const std::vector<const column*>& columns,
                                     std::size_t threads) {
  std::vector<std::size_t> copy_of(columns.size(), no_column);
  auto reals_of = [&](std::size_t c) -> const std::vector<double>& { return columns[c]->reals(); };
  auto sampled = [&](std::size_t c) {
    return columns[c]->type == kind::real && !reals_of(c).empty();
  };
  // The samples first, on the threads: each is a few cells of a column of
  // its own, thousands of columns apart in memory.
  std::vector<std::uint64_t> samples(columns.size());
  constexpr std::size_t columns_a_task = 256;
  rethrow_first(run_tasks(
      (columns.size() + columns_a_task - 1) / columns_a_task, threads, [&](std::size_t t) {
        std::size_t end = std::min(columns.size(), (t + 1) * columns_a_task);
        for (std::size_t c = t * columns_a_task; c < end; ++c) {
          if (!sampled(c)) continue;
          const std::vector<double>& reals = reals_of(c);
          samples[c] = hash_reals(reals, std::max<std::size_t>(1, reals.size() / 16));
        }
      }));
  // A hash of the length and sixteen cells finds columns that may be copies;
  // only then is a hash of every cell taken, once a column, so that columns
  // alike in those cells (mostly zero, say) are not compared with each other
  // in full. Equal hashes of every cell are then compared bit for bit.
  // A sample's first column waits here until a second one shares it.
  std::unordered_map<std::uint64_t, std::size_t> first_with_sample;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> with_hash;
  auto whole_hash = [&](std::size_t c) { return hash_reals(reals_of(c), 1); };
  // Columns that share their cells are copies without a look at them.
  std::unordered_map<const void*, std::size_t> first_of;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!sampled(c)) continue;
    const std::vector<double>& reals = reals_of(c);
    auto [shared, fresh_column] = first_of.try_emplace(columns[c]->cells_address(), c);
    if (!fresh_column) {
      // The original, as for any copy: never a copy itself.
      std::size_t earlier = shared->second;
      copy_of[c] = copy_of[earlier] != no_column ? copy_of[earlier] : earlier;
      continue;
    }
    auto [first, fresh] = first_with_sample.try_emplace(samples[c], c);
    if (fresh) continue;
    if (first->second != no_column) {
      with_hash[whole_hash(first->second)].push_back(first->second);
      first->second = no_column;
    }
    std::vector<std::size_t>& same = with_hash[whole_hash(c)];
    for (std::size_t earlier : same) {
      const std::vector<double>& other = reals_of(earlier);
      if (other.size() == reals.size() &&
          std::memcmp(other.data(), reals.data(), reals.size() * sizeof(double)) == 0) {
        copy_of[c] = earlier;
        break;
      }
    }
    if (copy_of[c] == no_column) same.push_back(c);
  }
  return copy_of;
}

}  // namespace quenlay
