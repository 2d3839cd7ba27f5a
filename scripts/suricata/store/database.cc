/*
 * Adds two helpers on top of the database handle: a write reduced to its status and insert id, and
 * a count read from the first cell of a single row.
 */
#include "store/database.h"

#include <charconv>

namespace quorvane {

Status Database::Execute(std::string_view sql, std::span<const DbValue> args, int64_t* insert_id) {
  WriteOutcome w = Write(sql, args);
  if (insert_id != nullptr && w.status.ok()) *insert_id = w.insert_id;
  return w.status;
}

Status QueryCount(Database* db, std::string_view sql, std::span<const DbValue> args,
                  uint64_t* count) {
  std::vector<DbCell> row;
  Status s = db->QueryRow(sql, args, &row);
  if (!s.ok()) return s;
  if (!row.empty() && !row[0].text.empty()) {
    const std::string& text = row[0].text;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *count);
    // The whole text must parse: "12x" stops at the x and ends in the error below, although *count
    // already holds 12.
    if (ec == std::errc() && end == text.data() + text.size()) return Status::OK();
  }
  return Status::Error("the count query gave no count");
}

}  // namespace quorvane
