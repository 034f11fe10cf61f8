// One outcome checked to be the same however many threads produce it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quenlay::test {

// Whether an outcome string is a failure's ("failure: ...").
bool is_failure(const std::string& outcome);

// The outcome at the first of `counts`, after checking, as test failures,
// that every other count gives it byte for byte. Failures are shown whole;
// masters that differ, where they part.
std::string same_at_thread_counts(const std::vector<std::size_t>& counts,
                                  const std::function<std::string(std::size_t)>& outcome_at);

}  // namespace quenlay::test
