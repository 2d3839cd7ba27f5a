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
//
// Operands are outside text (paths, the server's error texts): their
// control characters are escaped ("\n", "\x1b"), so that no operand can end
// a line or start one of its own. The format text and the Println/Fatal
// texts written in the code are ours and kept as they are.
//
// When standard error is the journal (JOURNAL_STREAM names fd 2's device
// and inode when the process starts), every line begins with "<N>", the
// line's priority, which the journal takes off: 3 for fatal lines, 4 for
// lines that tell of lost or skipped data or of a fallback, 5 for the
// loader waiting or reopening, 6 for the rest. The priority is read off the
// line's format text (Logf) or first operand (Println) in one table, so the
// call sites stay as they are.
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

// The syslog priority of a line, as the journal's "<N>" prefix gives it.
enum class LogPriority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// The priority of a line whose format text (or first Println operand) is
// `fmt`.
LogPriority PriorityOf(std::string_view fmt);

// Whether a JOURNAL_STREAM value ("DEV:INODE", both decimal) names the
// file with device `dev` and inode `ino`. Null or malformed: false.
bool NamesStream(const char* journal_stream, uint64_t dev, uint64_t ino);

// `text` with every C0 control character and DEL escaped: "\n", "\r",
// "\t", else "\xNN".
std::string EscapeControls(std::string_view text);

// The bytes written for one line: "<N>" when `to_journal`, then `prefix`,
// `message`, and a line feed unless `message` ends in one.
std::string RenderLine(bool to_journal, LogPriority priority, std::string_view prefix,
                       std::string_view message);

// Writes `message` as one log line (prefix added, line feed unless present).
void LogMessage(std::string_view message, LogPriority priority);
// As above, with the priority of `message` read as a format text.
void LogMessage(std::string_view message);

// Writes the calling thread's stack, one frame a line, as the lines after a
// fatal one (priority 3, no date and time prefix).
void LogBacktrace();

std::string JoinPrintLine(std::initializer_list<LogArg> args);
std::string JoinFatal(std::initializer_list<LogArg> args);
std::string FormatLine(std::string_view fmt, std::initializer_list<LogArg> args);

// The priority of a Println line: that of its first operand, when a text.
LogPriority PriorityOfOperands(std::initializer_list<LogArg> args);

template <typename... A>
void Println(const A&... args) {
  std::initializer_list<LogArg> list = {LogArg(args)...};
  LogMessage(JoinPrintLine(list), PriorityOfOperands(list));
}

template <typename... A>
void Logf(std::string_view fmt, const A&... args) {
  LogMessage(FormatLine(fmt, {LogArg(args)...}), PriorityOf(fmt));
}

// Logs `message` at priority 3 and exits with status 1 at once.
[[noreturn]] void FatalMessage(std::string_view message);

template <typename... A>
[[noreturn]] void Fatal(const A&... args) {
  FatalMessage(JoinFatal({LogArg(args)...}));
}

// The local-time prefix for a line logged now, e.g. "2026/12/16 12:44:13 ".
std::string LogPrefixNow();

}  // namespace quorvane

#endif  // SURICATA_UTIL_LOG_H_
