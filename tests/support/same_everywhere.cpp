/*
 * Asks for the same outcome at several thread counts and holds each later one against the first,
 * adding test failures without stopping at one that differs.
 */
#include "support/same_everywhere.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quenlay::test {

bool is_failure(const std::string& outcome) {
  return outcome.starts_with("failure: ");
}

std::string same_at_thread_counts(const std::vector<std::size_t>& counts,
                                  const std::function<std::string(std::size_t)>& outcome_at) {
  const std::string one = outcome_at(counts.front());
  for (std::size_t k = 1; k < counts.size(); ++k) {
    SCOPED_TRACE(std::to_string(counts[k]) + " threads");
    std::string got = outcome_at(counts[k]);
    if (is_failure(one) || is_failure(got)) {
      EXPECT_EQ(got, one);
    } else if (got != one) {
      std::size_t at =
          std::mismatch(one.begin(), one.end(), got.begin(), got.end()).first - one.begin();
      // Each excerpt is up to 400 bytes, starting 200 before the parting: at 1000 shows bytes 800
      // to 1199. The start is never past the end of either string, so substr does not throw.
      std::size_t from = at < 200 ? 0 : at - 200;
      ADD_FAILURE() << "the outcomes part at byte " << at << " of " << one.size() << " and "
                    << got.size() << ":\n"
                    << one.substr(from, 400) << "\n----\n"
                    << got.substr(from, 400);
    }
  }
  return one;
}

}  // namespace quenlay::test
