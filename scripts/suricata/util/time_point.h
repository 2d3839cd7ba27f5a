// Points in time: an instant to the nanosecond together with the UTC offset
// it was read with. The instant is what the database receives (always as UTC
// text); the offset is kept because the event line gave it. Plain values,
// usable from any thread.
#ifndef SURICATA_UTIL_TIME_POINT_H_
#define SURICATA_UTIL_TIME_POINT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane {

struct TimePoint {
  // Seconds and nanoseconds since 1970-01-01T00:00:00Z: wide enough for any
  // year an event line can write, unlike one 64-bit count of nanoseconds.
  int64_t seconds = 0;         // seconds since the epoch, UTC
  int32_t nanos = 0;           // 0..999'999'999
  int32_t offset_seconds = 0;  // the UTC offset the time was read with

  bool operator==(const TimePoint&) const = default;
};

// The wall clock now, converted to UTC (offset 0).
TimePoint NowUtc();

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

// Longest text FormatUtc writes: "YYYY-MM-DD HH:MM:SS.nnnnnnnnn".
inline constexpr size_t kMaxUtcTextLength = 29;

// Writes the instant in UTC as the database expects it: "YYYY-MM-DD
// HH:MM:SS", then "." and up to nine fraction digits without trailing zeros
// when the fraction is not zero; exactly midnight is the date alone.
// Returns the length written, or 0 when the UTC year is outside 1..9999.
size_t FormatUtc(const TimePoint& t, char* out);
std::string FormatUtc(const TimePoint& t);  // empty when out of range

// The length FormatUtc writes for `t` (ignoring the year range), without
// writing it: for sizing statements cheaply.
size_t UtcTextLength(const TimePoint& t);

}  // namespace quorvane

#endif  // SURICATA_UTIL_TIME_POINT_H_
