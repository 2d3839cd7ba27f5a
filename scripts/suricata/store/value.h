// DbValue: one typed value bound to a "?" of a statement. Texts are views:
// the caller keeps the bytes alive until the statement has run. Times are
// sent as UTC text (see util/time_point.h). Cheap to copy; no allocation.
// Only the member of its kind is set: a batch builds thousands of these
// per statement, so they share their room.
#ifndef SURICATA_STORE_VALUE_H_
#define SURICATA_STORE_VALUE_H_

#include <cstdint>
#include <string_view>

#include "util/nullable.h"
#include "util/time_point.h"

namespace quorvane {

struct DbValue {
  enum class Kind : uint8_t { kNull, kInt64, kUint64, kText, kTime };

  DbValue() : i64(0) {}

  Kind kind = Kind::kNull;
  union {
    int64_t i64;            // kInt64
    uint64_t u64;           // kUint64
    std::string_view text;  // kText
    TimePoint time;         // kTime
  };

  static DbValue Null() { return DbValue(); }
  static DbValue Int(int64_t v) {
    DbValue d;
    d.kind = Kind::kInt64;
    d.i64 = v;
    return d;
  }
  static DbValue Uint(uint64_t v) {
    DbValue d;
    d.kind = Kind::kUint64;
    d.u64 = v;
    return d;
  }
  static DbValue Text(std::string_view v) {
    DbValue d;
    d.kind = Kind::kText;
    d.text = v;
    return d;
  }
  static DbValue Time(const TimePoint& t) {
    DbValue d;
    d.kind = Kind::kTime;
    d.time = t;
    return d;
  }
  static DbValue Of(const NullString& v) { return v.Valid ? Text(v.String) : Null(); }
  static DbValue Of(const NullInt64& v) { return v.Valid ? Int(v.Int64) : Null(); }
};

// A column of a row read back: its text (as the server sent it) and whether
// it was NULL or of an integer type.
struct DbCell {
  bool is_null = true;
  bool is_integer = false;
  std::string text;
};

}  // namespace quorvane

#endif  // SURICATA_STORE_VALUE_H_
