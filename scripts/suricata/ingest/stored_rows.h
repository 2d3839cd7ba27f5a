// StoredRows: the rows the last run stored after its bookmark, which the
// lines read again at start-up are matched against. Several batches were
// written at once, so the ids of those rows follow the file's order only
// within each batch: a line is matched by its text against any row not
// matched yet, each row answering for one line. Lines of batches written
// at once never share a text (event_batches.h), so this finds the same
// lines as a match in file order would.
//
// A plain value, used by Resumption on main's thread at start-up.
#ifndef SURICATA_INGEST_STORED_ROWS_H_
#define SURICATA_INGEST_STORED_ROWS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvane {

class StoredRows {
 public:
  // One more row, its raw_json.
  void Add(std::string raw_json);

  // Whether `raw_json`, a line read again, has a row not matched yet; if so
  // that row now answers for it.
  bool Take(std::string_view raw_json);

  // Rows not matched yet.
  size_t left() const { return left_; }
  // Rows added.
  size_t size() const { return size_; }
  void Clear();

 private:
  struct Hash {
    // The standard's name, which lets a string_view look up a string.
    // NOLINTNEXTLINE(readability-identifier-naming)
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> rows_;  // text -> unmatched
  size_t left_ = 0;
  size_t size_ = 0;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_STORED_ROWS_H_
