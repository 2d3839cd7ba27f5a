// Nullable values: a text or a signed 64-bit integer with a valid flag. An
// invalid value holds empty text or 0 and reaches the database as NULL.
#ifndef SURICATA_UTIL_NULLABLE_H_
#define SURICATA_UTIL_NULLABLE_H_

#include <cstdint>
#include <string>

namespace quorvane {

struct NullString {
  std::string String;
  bool Valid = false;

  bool operator==(const NullString&) const = default;
};

struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;

  bool operator==(const NullInt64&) const = default;
};

}  // namespace quorvane

#endif  // SURICATA_UTIL_NULLABLE_H_
