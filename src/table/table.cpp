/*
 * Keeps the columns and a multiset of their names' hashes in step: methods that add or remove a
 * column change both. The row key is held apart from the two, so find and has_column do not see
 * it.
 */
#include "table/table.h"

#include "error.h"

namespace quenlay {

const column* table::find(std::string_view name) const {
  for (const column& c : columns_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

column* table::find(std::string_view name) {
  return const_cast<column*>(static_cast<const table&>(*this).find(name));
}

namespace {

std::size_t hash_of(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

}  // namespace

void table::push_back(column c) {
  // Hashed before the move, which may empty c.name.
  name_hashes_.insert(hash_of(c.name));
  columns_.push_back(std::move(c));
}

bool table::has_column(std::string_view name) const {
  return name_hashes_.count(hash_of(name)) != 0 && find(name) != nullptr;
}

void table::insert_front(column c) {
  if (has_column(c.name)) {
    throw error::plain("cannot add column " + quoted_name(c.name) +
                       ": the table already has a column of that name");
  }
  name_hashes_.insert(hash_of(c.name));
  columns_.push_front(std::move(c));
}

void table::set_row_key(std::string_view name) {
  for (auto it = columns_.begin(); it != columns_.end(); ++it) {
    if (it->name == name) {
      // Erased by iterator, so one entry goes: erasing by value would also drop another column's
      // equal hash, and has_column would then miss that column.
      name_hashes_.erase(name_hashes_.find(hash_of(it->name)));
      key_ = std::move(*it);
      columns_.erase(it);
      labels_.reset();
      return;
    }
  }
  throw error::plain("no column " + quoted_name(std::string(name)));
}

void table::reset_rows(column key) {
  rows_ = key.size();
  std::vector<std::size_t> none(rows_, no_row);
  for (column& c : columns_)
    c = gather(c, none);
  key_ = std::move(key);
}

std::deque<column> table::take_columns() {
  name_hashes_.clear();
  std::deque<column> taken;
  // A swap with an empty deque is sure to leave columns_ empty, matching the cleared hashes.
  taken.swap(columns_);
  return taken;
}

}  // namespace quenlay
