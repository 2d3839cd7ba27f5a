#include "ingest/eve_timestamp.h"

#include <cstdint>

namespace quorvane {

namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The digit at s[at], or -1; the caller has checked that s[at] exists.
inline int DigitAt(const char* s, size_t at) {
  const unsigned d = static_cast<unsigned char>(s[at]) - unsigned{'0'};
  return d <= 9 ? static_cast<int>(d) : -1;
}

// Two digits at s[at], or -1.
inline int TwoAt(const char* s, size_t at) {
  const int hi = DigitAt(s, at), lo = DigitAt(s, at + 1);
  return hi < 0 || lo < 0 ? -1 : hi * 10 + lo;
}

}  // namespace

bool ParseEveTimestamp(std::string_view text, TimePoint* out) {
  const char* const s = text.data();
  const size_t n = text.size();
  // Every form is at least "YYYY-MM-DDTh:MM:SS+hhmm" long; the checks below
  // keep each read within the text.
  if (n < 23) return false;

  // YYYY-MM-DDT
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T') return false;
  const int century = TwoAt(s, 0), year_in = TwoAt(s, 2), month = TwoAt(s, 5), day = TwoAt(s, 8);
  if (century < 0 || year_in < 0 || month < 1 || month > 12 || day < 1) return false;
  const int year = century * 100 + year_in;
  if (day > DaysInMonth(year, month)) return false;

  // h[h]:MM:SS
  size_t i = 11;
  int hour = DigitAt(s, i++);
  if (hour < 0) return false;
  if (const int h2 = DigitAt(s, i); h2 >= 0) {  // i = 12 < n
    hour = hour * 10 + h2;
    ++i;
  }
  if (hour > 23 || n < i + 6 || s[i] != ':' || s[i + 3] != ':') return false;
  const int minute = TwoAt(s, i + 1), second = TwoAt(s, i + 4);
  if (minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  i += 6;

  // Fraction: the first nine digits count, the rest are cut off.
  int32_t nanos = 0;
  if (i < n && (s[i] == '.' || s[i] == ',')) {
    ++i;
    if (i == n || DigitAt(s, i) < 0) return false;
    int used = 0;
    for (; i < n && DigitAt(s, i) >= 0; ++i) {
      if (used < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++used;
      }
    }
    for (; used < 9; ++used) nanos *= 10;
  }

  // (+|-)hhmm and the end.
  if (n - i != 5 || (s[i] != '+' && s[i] != '-')) return false;
  const int off_hours = TwoAt(s, i + 1), off_minutes = TwoAt(s, i + 3);
  if (off_hours < 0 || off_minutes < 0 || off_hours > 24 || off_minutes > 60) return false;

  int32_t offset = (off_hours * 60 + off_minutes) * 60;
  if (s[i] == '-') offset = -offset;
  out->seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  out->nanos = nanos;
  out->offset_seconds = offset;
  return true;
}

}  // namespace quorvane
