// The header of the tests' run files.
#pragma once

#include <string>

namespace quenlay::test {

// The six statistic columns that every run has, in the order the tests'
// runs write them.
inline const std::string stat_columns =
    "Sig (Beta * BL),Sig Scalar,Z (Beta * BL),Z Scalar,Mean (Beta * BL) NZ,Mean Non 1 Scalar";
// A first run's header, without a line end: "ID" and the statistics.
inline const std::string run_header = "ID," + stat_columns;

}  // namespace quenlay::test
