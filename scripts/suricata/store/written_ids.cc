/*
 * Widens one id range over all statements reported, in whatever order they come; a first of 0
 * means none yet.
 */
#include "store/written_ids.h"

#include <algorithm>

namespace quorvane {

void WrittenIds::Stored(int64_t insert_id, size_t rows) {
  if (rows == 0) return;
  if (insert_id <= 0) {
    unsure = true;
    return;
  }
  const int64_t top = insert_id + static_cast<int64_t>(rows) - 1;
  first = first == 0 ? insert_id : std::min(first, insert_id);
  last = std::max(last, top);
}

}  // namespace quorvane
