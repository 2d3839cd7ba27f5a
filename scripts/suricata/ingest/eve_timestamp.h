// The timestamp form of an event line's "timestamp" member:
//
//   YYYY-MM-DDTh[h]:MM:SS[(.|,)digits](+|-)hhmm
//
// Four-digit year, two-digit month (01..12) and day (valid for the month,
// Gregorian leap years), an upper-case "T", a one- or two-digit hour
// (0..23), two-digit minute and second (00..59), an optional fraction of any
// length of which the first nine digits count (the rest are cut off, not
// rounded), and a required numeric offset with hh up to 24 and mm up to 60.
// Nothing may follow. "Z", "+00:00", a blank for the "T" and a missing
// offset are refused.
//
// Pure function, any thread.
#ifndef SURICATA_INGEST_EVE_TIMESTAMP_H_
#define SURICATA_INGEST_EVE_TIMESTAMP_H_

#include <string_view>

#include "util/time_point.h"

namespace quorvane {

// On success *out is the instant named (the time given minus the offset)
// with the offset kept in offset_seconds. Returns false, leaving *out
// unchanged, when the text is not in the form above.
bool ParseEveTimestamp(std::string_view text, TimePoint* out);

}  // namespace quorvane

#endif  // SURICATA_INGEST_EVE_TIMESTAMP_H_
