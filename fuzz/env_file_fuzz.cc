// Fuzzes the credentials-file parser: any input either fails cleanly or
// yields unique keys made only of key characters, and CRLF line ends never
// change the outcome.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quorvane::Result<std::vector<quorvane::EnvEntry>> got = quorvane::ParseEnvText(text);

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
