// WrittenIds: what one Write of a RowWriter tells of the ids its rows took,
// so that a caller running several writes at once can say which ids belong
// to which. Filled by the writer as its statements succeed; a plain value,
// read by the caller once the Write is over.
//
// The ids of one statement are taken as one block of consecutive values
// (its insert_id and the rows after it): the server reserves a simple
// insert's values at once when auto_increment_increment is 1.
#ifndef SURICATA_STORE_WRITTEN_IDS_H_
#define SURICATA_STORE_WRITTEN_IDS_H_

#include <cstddef>
#include <cstdint>

namespace quorvane {

struct WrittenIds {
  int64_t first = 0;    // lowest id of a statement whose id is known; 0: none
  int64_t last = 0;     // highest such id; 0: none
  bool unsure = false;  // some rows are stored, or may be, whose ids are not known

  // A statement of `rows` rows stored with `insert_id` as its first id. An
  // insert_id of 0 (the server gave none) makes the rows' ids unknown.
  void Stored(int64_t insert_id, size_t rows);
  // A statement settled as stored after its reply was lost, or one of
  // unknown fate: its ids, if any, are not known.
  void Unknown() { unsure = true; }

  bool any() const { return first > 0; }
  bool operator==(const WrittenIds&) const = default;
};

}  // namespace quorvane

#endif  // SURICATA_STORE_WRITTEN_IDS_H_
