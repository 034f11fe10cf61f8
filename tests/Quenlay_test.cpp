// End-to-end: the built binary on small runs in a fresh directory.
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace quenlay::test {
namespace {

const std::string header =
    "ID,Sig (Beta * BL),Sig Scalar,Z (Beta * BL),Z Scalar,Mean (Beta * BL) NZ,Mean Non 1 "
    "Scalar,Extra\n";

TEST(Quenlay, MergesTwoRunsSideBySide) {
  workdir dir;
  dir.write("a.csv", header + "0,1,0,2.5,0.3,0.12,1.7,x\n");
  dir.write("b.csv", header + "0,1,1,1.5,2.1,0.2,1.1,y\n");
  outcome r = dir.run({"a.csv", "b.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("master.csv"),
            "ID,No Sig Betas,No Sig Nodes,    ,Mean (Beta * BL) NZ - a.csv,Mean (Beta * BL) NZ - "
            "b.csv,   ,Mean Non 1 Scalar - a.csv,Mean Non 1 Scalar - b.csv,  ,Z (Beta * BL) - "
            "a.csv,Z (Beta * BL) - b.csv, ,Z Scalar - a.csv,Z Scalar - b.csv,,Sig (Beta * "
            "BL),Sig Scalar,Z (Beta * BL),Z Scalar,Mean (Beta * BL) NZ,Mean Non 1 Scalar,Extra\n"
            "0,2,1,,0.12,0.2,,1.7,1.1,,2.5,1.5,,0.3,2.1,,1,0,2.5,0.3,0.12,1.7,x\n");
}

}  // namespace
}  // namespace quenlay::test
