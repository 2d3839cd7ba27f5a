#include "ingest/eve_timestamp.h"

#include <cstdint>

namespace quorvane {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool AtEnd() const { return p_ == end_; }
  bool Peek(char c) const { return p_ < end_ && *p_ == c; }
  bool PeekDigit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++p_;
    return true;
  }
  // Exactly n digits.
  bool Digits(int n, int* out) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!PeekDigit()) return false;
      v = v * 10 + (*p_++ - '0');
    }
    *out = v;
    return true;
  }
  int Digit() { return *p_++ - '0'; }

 private:
  const char* p_;
  const char* const end_;
};

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool ParseEveTimestamp(std::string_view text, TimePoint* out) {
  Scanner s(text);
  int year, month, day, hour, minute, second;
  if (!s.Digits(4, &year) || !s.Take('-') || !s.Digits(2, &month) || !s.Take('-') || !s.Digits(2, &day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  if (!s.Take('T') || !s.PeekDigit()) return false;
  hour = s.Digit();
  if (s.PeekDigit()) hour = hour * 10 + s.Digit();
  if (hour > 23) return false;
  if (!s.Take(':') || !s.Digits(2, &minute) || minute > 59) return false;
  if (!s.Take(':') || !s.Digits(2, &second) || second > 59) return false;

  int32_t nanos = 0;
  if (s.Peek('.') || s.Peek(',')) {
    s.Take(s.Peek('.') ? '.' : ',');
    if (!s.PeekDigit()) return false;
    int scale = 100000000;
    while (s.PeekDigit()) {
      int d = s.Digit();
      nanos += d * scale;
      scale /= 10;  // 0 after the ninth digit: the rest are ignored
    }
  }

  bool negative;
  if (s.Take('+')) {
    negative = false;
  } else if (s.Take('-')) {
    negative = true;
  } else {
    return false;
  }
  int off_hours, off_minutes;
  if (!s.Digits(2, &off_hours) || !s.Digits(2, &off_minutes) || off_hours > 24 || off_minutes > 60) return false;
  if (!s.AtEnd()) return false;

  int32_t offset = (off_hours * 60 + off_minutes) * 60;
  if (negative) offset = -offset;
  out->seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second - offset;
  out->nanos = nanos;
  out->offset_seconds = offset;
  return true;
}

}  // namespace quorvane
