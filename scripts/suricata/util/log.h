// The loader's log lines. Every line goes to standard error as one write,
// prefixed with the local date and time "YYYY/MM/DD HH:MM:SS "; a line feed
// is added unless the message already ends in one. Safe from any thread.
//
// Three forms:
//   Println(a, b, ...)  every operand as text, one blank between two operands.
//   Logf(fmt, a, ...)   %d, %s and %v in fmt are filled with the operands in
//                       order (%v of a Status is its message).
//   Fatal(a, b, ...)    operands joined with a blank only between two
//                       neighbouring operands of which neither is text, then
//                       the process exits with status 1 at once.
#ifndef SURICATA_UTIL_LOG_H_
#define SURICATA_UTIL_LOG_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/status.h"

namespace quorvane {

// One operand of a log line: its text and whether it is a text operand.
struct LogArg {
  LogArg(std::string_view s) : text(s), is_text(true) {}          // NOLINT
  LogArg(const char* s) : text(s), is_text(true) {}               // NOLINT
  LogArg(const std::string& s) : text(s), is_text(true) {}        // NOLINT
  LogArg(const Status& s) : text(s.message()), is_text(false) {}  // NOLINT
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  LogArg(T v) : owned(std::to_string(v)), text(owned), is_text(false) {}  // NOLINT
  LogArg(const LogArg& o)
      : owned(o.owned),
        text(o.owned.empty() ? o.text : std::string_view(owned)),
        is_text(o.is_text) {}

  std::string owned;
  std::string_view text;
  bool is_text;
};

// Writes `message` as one log line (prefix added, line feed unless present).
void LogMessage(std::string_view message);

std::string JoinPrintLine(std::initializer_list<LogArg> args);
std::string JoinFatal(std::initializer_list<LogArg> args);
std::string FormatLine(std::string_view fmt, std::initializer_list<LogArg> args);

template <typename... A>
void Println(const A&... args) {
  LogMessage(JoinPrintLine({LogArg(args)...}));
}

template <typename... A>
void Logf(std::string_view fmt, const A&... args) {
  LogMessage(FormatLine(fmt, {LogArg(args)...}));
}

[[noreturn]] void FatalMessage(std::string_view message);

template <typename... A>
[[noreturn]] void Fatal(const A&... args) {
  FatalMessage(JoinFatal({LogArg(args)...}));
}

// The local-time prefix for a line logged now, e.g. "2026/12/16 12:44:13 ".
std::string LogPrefixNow();

}  // namespace quorvane

#endif  // SURICATA_UTIL_LOG_H_
