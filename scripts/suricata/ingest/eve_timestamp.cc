#include "ingest/eve_timestamp.h"

#include <cstdint>

namespace quorvane {

namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool ParseEveTimestamp(std::string_view text, TimePoint* out) {
  const char* const s = text.data();
  const size_t n = text.size();
  // The digit at `at`, or -1 (also past the end).
  auto digit = [s, n](size_t at) -> int { return at < n && s[at] >= '0' && s[at] <= '9' ? s[at] - '0' : -1; };
  // Two digits at `at`, or -1.
  auto two = [&digit](size_t at) -> int {
    const int hi = digit(at), lo = digit(at + 1);
    return hi < 0 || lo < 0 ? -1 : hi * 10 + lo;
  };

  // YYYY-MM-DDT
  if (n < 11 || s[4] != '-' || s[7] != '-' || s[10] != 'T') return false;
  const int century = two(0), year_in = two(2), month = two(5), day = two(8);
  if (century < 0 || year_in < 0 || month < 1 || month > 12 || day < 1) return false;
  const int year = century * 100 + year_in;
  if (day > DaysInMonth(year, month)) return false;

  // h[h]:MM:SS
  size_t i = 11;
  int hour = digit(i++);
  if (hour < 0) return false;
  if (const int h2 = digit(i); h2 >= 0) {
    hour = hour * 10 + h2;
    ++i;
  }
  if (hour > 23 || n < i + 6 || s[i] != ':' || s[i + 3] != ':') return false;
  const int minute = two(i + 1), second = two(i + 4);
  if (minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  i += 6;

  // Fraction: the first nine digits count, the rest are cut off.
  int32_t nanos = 0;
  if (i < n && (s[i] == '.' || s[i] == ',')) {
    ++i;
    if (digit(i) < 0) return false;
    int used = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (used < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++used;
      }
    }
    for (; used < 9; ++used) nanos *= 10;
  }

  // (+|-)hhmm and the end.
  if (n - i != 5 || (s[i] != '+' && s[i] != '-')) return false;
  const int off_hours = two(i + 1), off_minutes = two(i + 3);
  if (off_hours < 0 || off_minutes < 0 || off_hours > 24 || off_minutes > 60) return false;

  int32_t offset = (off_hours * 60 + off_minutes) * 60;
  if (s[i] == '-') offset = -offset;
  out->seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second - offset;
  out->nanos = nanos;
  out->offset_seconds = offset;
  return true;
}

}  // namespace quorvane
