/*
 * Keeps the row texts as counted copies, one spent for each matching line.
 */
#include "ingest/stored_rows.h"

#include <utility>

namespace quorvane {

void StoredRows::Add(std::string raw_json) {
  ++rows_[std::move(raw_json)];
  ++left_;
  ++size_;
}

bool StoredRows::Take(std::string_view raw_json) {
  auto it = rows_.find(raw_json);
  if (it == rows_.end()) return false;
  // Erased at zero, lest a later Take wrap the count.
  if (--it->second == 0) rows_.erase(it);
  --left_;
  return true;
}

void StoredRows::Clear() {
  rows_.clear();
  left_ = 0;
  size_ = 0;
}

}  // namespace quorvane
