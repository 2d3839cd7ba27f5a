#include "util/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quorvane {

std::string LogPrefixNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void LogMessage(std::string_view message) {
  std::string line = LogPrefixNow();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line so that lines of different threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string JoinPrintLine(std::initializer_list<LogArg> args) {
  std::string out;
  bool first = true;
  for (const LogArg& a : args) {
    if (!first) out.push_back(' ');
    out.append(a.text);
    first = false;
  }
  return out;
}

std::string JoinFatal(std::initializer_list<LogArg> args) {
  std::string out;
  const LogArg* prev = nullptr;
  for (const LogArg& a : args) {
    if (prev != nullptr && !prev->is_text && !a.is_text) out.push_back(' ');
    out.append(a.text);
    prev = &a;
  }
  return out;
}

std::string FormatLine(std::string_view fmt, std::initializer_list<LogArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '%' && i + 1 < fmt.size()) {
      char verb = fmt[i + 1];
      if (verb == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (verb == 'd' || verb == 's' || verb == 'v') {
        if (next != args.end()) {
          out.append(next->text);
          ++next;
        }
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

void FatalMessage(std::string_view message) {
  LogMessage(message);
  _exit(1);
}

}  // namespace quorvane
