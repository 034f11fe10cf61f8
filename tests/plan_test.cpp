// The choice of how the master is built, and the rule of which runs stream.
#include "plan.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "run_facts.h"

namespace quenlay {
namespace {

// The largest size stands for a row count that is not known. Being above min_piece_rows, it keeps
// such a run out of the few-rows case, so the plan still streams.
constexpr std::size_t pipe_rows = std::numeric_limits<std::size_t>::max();

TEST(ChoosePlan, FollowsTheOptionsAndTheLastAttempt) {
  // In every case below the piece size follows the thread count alone: 8 MiB with one thread, half
  // a MiB with four.
  constexpr std::size_t mib = std::size_t{1} << 20, half_mib = mib / 2;
  struct case_ {
    const char* name;
    plan_inputs in;
    plan want;
  };
  // Threads, runs, standard output, the first run's rows, the last attempt,
  // an address-space limit.
  auto in = [](std::size_t threads, std::size_t runs, bool to_standard_output, std::size_t rows,
               attempt last = attempt::none, bool limited = false) {
    // The values fill plan_inputs by position, so their order must follow its fields. ends_differ
    // is not given here and keeps its default until the next helper sets it.
    return plan_inputs{threads, runs, to_standard_output, rows, last, limited};
  };
  // The same, where the runs' last lines suggest lengths that differ.
  auto ends_differ = [](plan_inputs inputs) {
    inputs.ends_differ = true;
    return inputs;
  };
  // Neighbouring cases differ in few inputs, so that each pair shows one limit. With four threads,
  // three runs take their kinds from the first rows and four runs from the first piece;
  // min_piece_rows rows stay in memory and one row more streams. With one thread, 0 and 5 rows
  // give the same plan. Streamed to standard output or after a wrong guess, the kinds come from a
  // survey; after not_streamed, or with ends that differ, the plan is in memory for one thread and
  // for four.
  const case_ cases[] = {
      {"one thread, a file", in(1, 2, false, 0), {false, kinds_from::first_piece, 8 * mib}},
      {"one thread, however few rows",
       in(1, 2, false, 5),
       {false, kinds_from::first_piece, 8 * mib}},
      {"one thread, standard output", in(1, 2, true, 0), {false, kinds_from::survey, 8 * mib}},
      {"one thread, after a wrong guess",
       in(1, 2, false, 0, attempt::wrong_guess),
       {false, kinds_from::survey, 8 * mib}},
      {"threads, fewer runs", in(4, 3, false, 100000), {false, kinds_from::first_rows, half_mib}},
      {"threads, fewer runs, an address-space limit",
       in(4, 3, false, 100000, attempt::none, true),
       {false, kinds_from::first_piece, half_mib}},
      {"threads, standard output, an address-space limit",
       in(4, 3, true, 100000, attempt::none, true),
       {false, kinds_from::survey, half_mib}},
      {"threads, as many runs",
       in(4, 4, false, 100000),
       {false, kinds_from::first_piece, half_mib}},
      {"threads, a pipe's rows unknown",
       in(4, 2, false, pipe_rows),
       {false, kinds_from::first_rows, half_mib}},
      {"threads, standard output", in(4, 8, true, 100000), {false, kinds_from::survey, half_mib}},
      {"threads, after a wrong guess",
       in(4, 2, false, 100000, attempt::wrong_guess),
       {false, kinds_from::survey, half_mib}},
      {"threads, no more rows than a piece's fewest",
       in(4, 2, false, min_piece_rows),
       {true, kinds_from::survey, half_mib}},
      {"threads, one row more",
       in(4, 2, false, min_piece_rows + 1),
       {false, kinds_from::first_rows, half_mib}},
      {"threads, few rows to standard output",
       in(4, 2, true, 10),
       {true, kinds_from::survey, half_mib}},
      {"runs that cannot stream, one thread",
       in(1, 2, false, 0, attempt::not_streamed),
       {true, kinds_from::survey, 8 * mib}},
      {"ends that differ, one thread",
       ends_differ(in(1, 2, false, 0)),
       {true, kinds_from::survey, 8 * mib}},
      {"ends that differ, threads",
       ends_differ(in(4, 2, false, 100000)),
       {true, kinds_from::survey, half_mib}},
      {"runs that cannot stream, threads",
       in(4, 2, true, 100000, attempt::not_streamed),
       {true, kinds_from::survey, half_mib}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    plan got = choose_plan(c.in);
    EXPECT_EQ(got.in_memory, c.want.in_memory);
    // For a plan in memory the table's kinds only fill the field: choose_plan is free to return
    // another value there.
    if (!c.want.in_memory) {
      EXPECT_EQ(got.kinds, c.want.kinds);
    }
    EXPECT_EQ(got.piece_bytes, c.want.piece_bytes);
  }
}

TEST(ChoosePlan, SizesPiecesByTheirBytesWithinBounds) {
  // The piece's bytes are divided by a row's, rounded down, then held between min_piece_rows and
  // 65536. 1 MiB / 1024 gives 1024; 8 MiB / 100 gives 83886, cut to 65536; 8 MiB / 200 gives
  // 41943; a row of 1 MiB gives 1, raised to min_piece_rows. Rows of 0 bytes must give the upper
  // bound and not divide by zero.
  EXPECT_EQ(piece_rows_for(1024, std::size_t{1} << 20), 1024u);
  EXPECT_EQ(piece_rows_for(100, std::size_t{8} << 20), 65536u);
  EXPECT_EQ(piece_rows_for(200, std::size_t{8} << 20), 41943u);
  EXPECT_EQ(piece_rows_for(1 << 20, std::size_t{1} << 20), min_piece_rows);
  EXPECT_EQ(piece_rows_for(0, std::size_t{1} << 20), 65536u) << "rows of no bytes";
}

TEST(ChoosePlan, SizesPiecesOfAWideFirstRunByItsBytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  struct case_ {
    const char* name;
    std::uint64_t row_bytes;
    std::size_t piece_bytes, min_rows;
    std::uint64_t first_row_bytes;
    std::size_t at_once, want;
  };
  // The first run's part of a piece has a bound of its own, 32 MiB shared by at_once pieces, and
  // it may go below min_rows. 8 MiB / 1400 gives 5991 rows, far from that bound. At 201000 bytes a
  // row the fewest rows would apply, but 32 MiB / 200000 allows 167, and a fifteenth of it 11. A
  // first row of 64 MiB would give 0, so 1 is the floor. With 0 first-row bytes this bound is left
  // out, and 8 MiB / 100 is cut to 65536 as before.
  const case_ cases[] = {
      {"narrow runs keep their rows", 1400, 8 * mib, min_piece_rows, 170, 1, 5991},
      {"many narrow runs keep the fewest rows", 170000, 8 * mib, min_piece_rows, 170, 1,
       min_piece_rows},
      {"a wide first run holds 32 MB", 201000, 8 * mib, min_piece_rows, 200000, 1, 167},
      {"shared by the pieces formed at once", 201000, mib / 2, min_rows_formed_at_once, 200000, 15,
       11},
      {"a row wider than all is a piece of its own", 65 * mib, 8 * mib, min_piece_rows, 64 * mib, 1,
       1},
      {"a first row of unknown bytes", 100, 8 * mib, min_piece_rows, 0, 15, 65536},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(piece_rows_for(c.row_bytes, c.piece_bytes, c.min_rows, c.first_row_bytes, c.at_once),
              c.want);
  }
}

TEST(ChoosePlan, GuessesKindsFromFewerRowsOfAWideRun) {
  struct case_ {
    std::size_t first_row_bytes, want;
  };
  // The counts agree with a budget of 16 MiB: divided by 200000 it gives 83, and by 100 MiB it
  // gives 0, raised to 1 so that there is still a row to guess from. Narrow rows, and rows of
  // unknown bytes, keep the full guessed_from_rows.
  const case_ cases[] = {
      {170, guessed_from_rows}, {0, guessed_from_rows}, {200000, 83}, {std::size_t{100} << 20, 1}};
  for (const case_& c : cases) {
    SCOPED_TRACE(c.first_row_bytes);
    EXPECT_EQ(rows_guessed_from(c.first_row_bytes), c.want);
  }
}

// A run's facts: `rows` counted (all of them with `complete`), with an "ID"
// of `id_kind` that disagrees with the row numbers where `ids_off`.
run_facts facts(std::size_t rows, bool complete = true, settled id_kind = settled::integers,
                bool ids_off = false, bool labelled = false) {
  // Names and kinds are parallel, with "ID" at index 0. `whole` is left unset, so these facts
  // describe a run known by its survey and not by a table read whole.
  run_facts f;
  f.survey.rows = rows;
  f.complete = complete;
  f.labelled = labelled;
  f.survey.names = {"ID", "Sig Scalar"};
  f.survey.kinds = {id_kind, settled::integers};
  // `found` means that a mismatch between the IDs and the row numbers was found, so false is the
  // good case.
  f.ids.found = ids_off;
  return f;
}

TEST(WhyNotStreamed, NamesTheFirstReasonARunGives) {
  using reason = std::optional<not_streamed>;
  const run_facts first = facts(3);
  struct case_ {
    const char* name;
    run_facts run;
    std::size_t i;
    reason want;
  };
  run_facts unknown_kinds = facts(3);
  // The names stay while the kinds go: "ID" is there, but nothing tells its kind, which must not
  // count as a reason against streaming.
  unknown_kinds.survey.kinds.clear();
  // Its survey has neither names nor kinds, so the answer about "ID" can come only from the column
  // in `whole`.
  run_facts whole_positional;
  whole_positional.survey.rows = 1;
  whole_positional.complete = true;
  whole_positional.whole = std::make_shared<table>(1);
  whole_positional.whole->push_back(column::of_integers("ID", {0}));
  run_facts whole_real = whole_positional;
  // The copy above shares its table with whole_positional. Without a new one, the real column
  // would be added to that table too and both cases would change.
  whole_real.whole = std::make_shared<table>(1);
  whole_real.whole->push_back(column::of_reals("ID", {0.0}));
  run_facts no_id = facts(3);
  no_id.survey.names = {"Sig Scalar"};
  no_id.survey.kinds = {settled::integers};
  // The index decides which rules apply: the first run must have rows and an integer "ID" that
  // follows the row numbers, while a later run is measured against the 3 rows of `first` and may
  // have any IDs. Zero rows are a reason only when the reading is complete.
  const case_ cases[] = {
      {"a first run of row numbers", first, 0, std::nullopt},
      {"a first run read in part", facts(2, false), 0, std::nullopt},
      {"a first run without rows", facts(0), 0, not_streamed::first_run_without_rows},
      {"a first run not yet read", facts(0, false), 0, std::nullopt},
      {"a first run whose IDs part from the row numbers", facts(3, true, settled::integers, true),
       0, not_streamed::ids_not_row_numbers},
      {"a first run of real IDs", facts(3, true, settled::reals), 0,
       not_streamed::ids_not_row_numbers},
      {"a first run without ID", no_id, 0, not_streamed::ids_not_row_numbers},
      {"a first run whose kinds a guess could not tell", unknown_kinds, 0, std::nullopt},
      {"a first run read whole, of row numbers", whole_positional, 0, std::nullopt},
      {"a first run read whole, of real IDs", whole_real, 0, not_streamed::ids_not_row_numbers},
      {"a labelled first run", facts(3, true, settled::integers, false, true), 0,
       not_streamed::labelled},
      {"a later run as long", facts(3), 1, std::nullopt},
      {"a later run whose IDs part, which a warning tells", facts(3, true, settled::texts, true), 1,
       std::nullopt},
      {"a later run shorter", facts(2), 1, not_streamed::lengths_differ},
      {"a later run longer", facts(4), 1, not_streamed::lengths_differ},
      {"a labelled later run", facts(3, true, settled::integers, false, true), 1,
       not_streamed::labelled},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    // A first run is passed as its own reference, since at index 0 it is the run that later ones
    // would be compared with.
    EXPECT_EQ(why_not_streamed(c.run, c.i, c.i == 0 ? c.run : first), c.want);
  }
  // Read piece by piece, a later run that ends before the first shows it.
  EXPECT_EQ(why_not_streamed(facts(2, true), 1, facts(2, false)), not_streamed::lengths_differ);
}

}  // namespace
}  // namespace quenlay
