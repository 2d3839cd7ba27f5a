#include "store/env_file.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "util/file.h"

namespace quorvane {
namespace {

// Length of the in-line white space character at s[i], 0 when there is
// none. U+0085 and U+00A0 are two bytes in UTF-8; since 0xC2 is never a
// continuation byte, the pair is that character wherever it occurs.
size_t InlineSpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  switch (s[i]) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case '\xC2':
      if (i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0')) return 2;
      return 0;
    default:
      return 0;
  }
}

// Length of the in-line white space character that ends at s[end-1].
size_t InlineSpaceBefore(std::string_view s, size_t end) {
  if (end == 0) return 0;
  char c = s[end - 1];
  if (c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return 1;
  if ((c == '\x85' || c == '\xA0') && end >= 2 && s[end - 2] == '\xC2') return 2;
  return 0;
}

size_t SkipInlineSpace(std::string_view s, size_t i) {
  while (size_t w = InlineSpaceAt(s, i)) i += w;
  return i;
}

std::string_view TrimInlineSpace(std::string_view s) {
  size_t b = SkipInlineSpace(s, 0);
  size_t e = s.size();
  while (e > b) {
    size_t w = InlineSpaceBefore(s, e);
    if (w == 0) break;
    e -= w;
  }
  return s.substr(b, e - b);
}

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Keys of the text in their order of first definition, with a name index
// for the expansion of later values.
class EnvMap {
 public:
  void Set(std::string_view key, std::string value) {
    auto it = index_.find(std::string(key));
    if (it != index_.end()) {
      entries_[it->second].value = std::move(value);
      return;
    }
    index_.emplace(std::string(key), entries_.size());
    entries_.push_back(EnvEntry{std::string(key), std::move(value)});
  }
  std::string_view Get(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? std::string_view() : std::string_view(entries_[it->second].value);
  }
  std::vector<EnvEntry> Take() { return std::move(entries_); }

 private:
  std::vector<EnvEntry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// "\n" and "\r" become LF and CR; a backslash before any other character
// except "$" is dropped; "\$" is left for the expansion to handle.
std::string UnescapeDoubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char next = s[++i];
    if (next == 'n') {
      out.push_back('\n');
    } else if (next == 'r') {
      out.push_back('\r');
    } else if (next == '$') {
      out.append("\\$");
    } else {
      out.push_back(next);
    }
  }
  return out;
}

// "$" ["("] ["{"] NAME ["}"] becomes the value of NAME defined earlier in the
// text; without a NAME the text stays; "\$" drops the backslash and keeps
// what follows as written. False, with `out` in an unspecified state, when
// the result would pass kMaxEnvValueBytes.
bool ExpandVariables(std::string_view s, const EnvMap& vars, std::string* result) {
  std::string& out = *result;
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      // What follows the "$" holds no "$" or "\" of its own, so copying the
      // "$" and going on leaves the rest unchanged, as it should.
      out.push_back('$');
      i += 2;
      continue;
    }
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '(') ++j;
    if (j < s.size() && s[j] == '{') ++j;
    size_t name_begin = j;
    while (j < s.size() && IsNameChar(s[j])) ++j;
    if (j == name_begin) {
      out.push_back('$');
      ++i;
      continue;
    }
    std::string_view name = s.substr(name_begin, j - name_begin);
    if (j < s.size() && s[j] == '}') ++j;
    std::string_view v = vars.Get(name);
    // Checked before appending: a value may name earlier ones many times.
    if (out.size() + v.size() > kMaxEnvValueBytes) return false;
    out.append(v);
    i = j;
  }
  return out.size() <= kMaxEnvValueBytes;
}

// An error at offset `pos` of the folded text. The text is often the
// password itself, so the message names the line and never quotes it.
Status ErrorAt(std::string_view s, size_t pos, const char* what) {
  size_t line = 1 + static_cast<size_t>(std::count(s.begin(), s.begin() + pos, '\n'));
  return Status::Error("line " + std::to_string(line) + ": " + what);
}

}  // namespace

Result<std::vector<EnvEntry>> ParseEnvText(std::string_view input) {
  if (input.size() > kMaxEnvFileBytes) return Status::Error("larger than 1 MiB");
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }
  std::string_view s = text;
  const size_t n = s.size();
  EnvMap vars;
  size_t expanded = 0;  // bytes of all values so far, as expanded
  size_t pos = 0;
  for (;;) {
    // Between statements: white space, line feeds and whole comment lines.
    for (;;) {
      while (pos < n && (s[pos] == '\n' || InlineSpaceAt(s, pos) > 0)) {
        pos += s[pos] == '\n' ? 1 : InlineSpaceAt(s, pos);
      }
      if (pos == n) return vars.Take();
      if (s[pos] != '#') break;
      size_t lf = s.find('\n', pos);
      if (lf == std::string_view::npos) return vars.Take();
      pos = lf;
    }

    if (s.substr(pos, 6) == "export" && InlineSpaceAt(s, pos + 6) > 0) {
      pos = SkipInlineSpace(s, pos + 6);
    }

    size_t key_begin = pos;
    while (pos < n && s[pos] != '=' && s[pos] != ':') {
      if (size_t w = InlineSpaceAt(s, pos)) {
        pos += w;
      } else if (IsKeyChar(s[pos])) {
        ++pos;
      } else {
        return ErrorAt(s, pos, "unexpected character in a variable name");
      }
    }
    if (pos == n) return vars.Take();  // a last key without a value
    std::string_view key = TrimInlineSpace(s.substr(key_begin, pos - key_begin));
    pos = SkipInlineSpace(s, pos + 1);

    std::string value;
    if (pos < n && (s[pos] == '"' || s[pos] == '\'')) {
      const char quote = s[pos];
      size_t end = pos + 1;
      while (end < n && !(s[end] == quote && s[end - 1] != '\\')) ++end;
      if (end == n) return ErrorAt(s, pos, "quoted value without its closing quote");
      std::string_view body = s.substr(pos + 1, end - pos - 1);
      if (quote == '"') {
        if (!ExpandVariables(UnescapeDoubleQuoted(body), vars, &value)) {
          return ErrorAt(s, pos, "value longer than 1 MiB once expanded");
        }
      } else {
        value.assign(body);
      }
      pos = end + 1;
    } else {
      size_t end = s.find_first_of("\n\r", pos);
      if (end == std::string_view::npos) end = n;
      std::string_view line = s.substr(pos, end - pos);
      for (size_t i = line.size(); i-- > 1;) {
        if (line[i] == '#' && InlineSpaceBefore(line, i) > 0) {
          line = line.substr(0, i);
          break;
        }
      }
      if (!ExpandVariables(TrimInlineSpace(line), vars, &value)) {
        return ErrorAt(s, pos, "value longer than 1 MiB once expanded");
      }
      pos = end;
    }
    expanded += value.size();
    if (expanded > kMaxEnvExpandedBytes) {
      return ErrorAt(s, pos, "values longer than 4 MiB in all once expanded");
    }
    vars.Set(key, std::move(value));
  }
}

Result<std::vector<EnvEntry>> LoadEnvFile(const std::string& path) {
  std::string text;
  switch (int err = ReadRegularFile(path, kMaxEnvFileBytes, &text)) {
    case 0:
      return ParseEnvText(text);
    case EINVAL:
      return Status::Error(path + ": not a regular file");
    case EFBIG:
      return Status::Error(path + ": larger than 1 MiB");
    default:
      return Status::Error("read " + path + ": " + ErrnoText(err));
  }
}

}  // namespace quorvane
