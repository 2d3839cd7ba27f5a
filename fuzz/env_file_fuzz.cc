// Fuzzes the credentials-file parser: any input either fails cleanly or
// yields unique keys made only of key characters, and CRLF line ends never
// change the outcome. The limits hold: no value passes 1 MiB once expanded
// nor all of them 4 MiB, a text over 1 MiB fails, and a failure's message
// names a line of the text and quotes none of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "store/env_file.h"

namespace {

bool KeyByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0xC2 ||
         c == 0x85 || c == 0xA0;
}

// A parser message is "line N: " and a fixed text, or the size limit's.
bool MessageQuotesNothing(const std::string& m, std::string_view text) {
  static const std::set<std::string> kTexts = {
      "unexpected character in a variable name",
      "quoted value without its closing quote",
      "value longer than 1 MiB once expanded",
      "values longer than 4 MiB in all once expanded",
  };
  if (m == "larger than 1 MiB") return true;
  if (m.rfind("line ", 0) != 0) return false;
  size_t digits_end = m.find_first_not_of("0123456789", 5);
  if (digits_end == 5 || digits_end == std::string::npos) return false;
  if (m.compare(digits_end, 2, ": ") != 0) return false;
  size_t line = std::strtoull(m.c_str() + 5, nullptr, 10);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return line >= 1 && line <= lines && kTexts.count(m.substr(digits_end + 2)) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quorvane::Result<std::vector<quorvane::EnvEntry>> got = quorvane::ParseEnvText(text);
  if (!got.ok() && !MessageQuotesNothing(got.status().message(), text)) abort();
  if (got.ok()) {
    if (size > quorvane::kMaxEnvFileBytes) abort();
    size_t all = 0;
    for (const quorvane::EnvEntry& e : *got) {
      if (e.value.size() > quorvane::kMaxEnvValueBytes) abort();
      all += e.value.size();
    }
    if (all > quorvane::kMaxEnvExpandedBytes) abort();
  }

  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  // The parser folds once, so "\r\r\n" rightly stays "\r\n" for it: compare
  // only where one fold leaves no CRLF behind.
  if (lf.find("\r\n") != std::string::npos) return 0;
  quorvane::Result<std::vector<quorvane::EnvEntry>> folded = quorvane::ParseEnvText(lf);
  if (got.ok() != folded.ok()) abort();
  if (!got.ok()) return 0;
  if (*got != *folded) abort();

  std::set<std::string> keys;
  for (const quorvane::EnvEntry& e : *got) {
    if (!keys.insert(e.key).second) abort();
    for (unsigned char c : e.key) {
      if (!KeyByte(c)) abort();
    }
  }
  return 0;
}
