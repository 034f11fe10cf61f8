// The state of a piece_source's reading in order, shared by its mapped and
// its windowed reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "table/field.h"
#include "table/piece_source.h"
#include "table/records.h"
#include "table/scanner.h"

namespace quenlay {

// The reading in order: the scanner on the next record, held apart so that
// the source can move while the record's fields point into the scanner.
struct piece_source::in_order {
  in_order(std::string_view data, const std::string& path) : records(data, path, true) {}

  scanner records;
  numbers_sink numbered;
  std::size_t rows = 0;           // read so far
  std::size_t rest_expected = 0;  // fields a row may have in parse_table's reading
  bool pending = false;           // a record read and not yet taken
  bool labelled = false;          // the first data row is longer than the header
  std::size_t rows_start = 0;     // offset just past the header
};

// A piece's column builders, made again for a piece read again.
struct piece_source::piece_builders {
  const std::vector<std::size_t>& positions;
  std::size_t room;
  const std::vector<settled>* kinds;  // those they settle to, if known
  std::vector<column_builder> builders;
  std::vector<column_builder::target> targets;

  void restart() {
    builders.clear();
    builders.resize(positions.size());
    targets.clear();
    for (std::size_t k = 0; k < builders.size(); ++k) {
      builders[k].reserve(room);
      if (kinds != nullptr) builders[k].settle((*kinds)[k]);
      targets.push_back({&builders[k], positions[k]});
    }
  }
};

}  // namespace quenlay
