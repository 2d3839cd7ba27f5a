#include "json/json_check.h"

#include <simdjson.h>

#include <bitset>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "json/json_reader.h"

namespace quorvane {

// Which numbers are refused is the pinned parser's rule (see
// json_reader.cc); its number routine is used below for the rare numbers
// that come near the range of a double.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0 &&
                  simdjson::SIMDJSON_VERSION_REVISION == 1,
              "json_check.cc follows the number rules of the pinned simdjson 3.0.1");

namespace {

// Names looked for at most (more are ignored).
constexpr size_t kMaxFound = 32;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that may follow a number or a literal (the parser's
// structural-or-whitespace table).
bool IsDelimiter(uint8_t c) {
  return IsSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

const uint8_t* SkipSpace(const uint8_t* p, const uint8_t* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at p (end - p >= 4), or -1.
int Hex4(const uint8_t* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool FiniteByParser(const std::string& number) {
  const double d = simdjson::internal::from_chars(number.c_str());
  return d <= std::numeric_limits<double>::max() && d >= std::numeric_limits<double>::lowest();
}

// p is at the opening quote. Returns the byte after the closing quote, or
// nullptr when the string is refused. Any byte of 0x80 and above passes:
// the reader turns what is not UTF-8 into U+FFFD, and so does a \u escape
// of a lone surrogate.
const uint8_t* String(const uint8_t* p, const uint8_t* end) {
  ++p;
  for (;;) {
    while (p < end && *p >= 0x20 && *p != '"' && *p != '\\') ++p;
    if (p == end || *p < 0x20) return nullptr;
    if (*p == '"') return p + 1;
    // A backslash.
    if (end - p < 2) return nullptr;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u':
        if (end - p < 6 || Hex4(p + 2) < 0) return nullptr;
        p += 6;
        break;
      default:
        return nullptr;
    }
  }
}

// Which of names[0..count) the key [begin, end) (quotes included) is once
// its escapes are resolved, or -1.
int NameIndex(const uint8_t* begin, const uint8_t* end, const std::string_view* names,
              size_t count) {
  // An ASCII character takes at most six bytes written as an escape.
  if (static_cast<size_t>(end - begin) > 2 + 6 * kMaxCheckedName) return -1;
  char name[kMaxCheckedName];
  size_t n = 0;
  for (const uint8_t* p = begin + 1; p < end - 1;) {
    uint8_t c = *p;
    if (c == '\\') {
      switch (p[1]) {
        case 'u': {
          const int unit = Hex4(p + 2);
          if (unit < 0 || unit >= 0x80) return -1;
          c = static_cast<uint8_t>(unit);
          p += 6;
          break;
        }
        case 'b':
          c = '\b', p += 2;
          break;
        case 'f':
          c = '\f', p += 2;
          break;
        case 'n':
          c = '\n', p += 2;
          break;
        case 'r':
          c = '\r', p += 2;
          break;
        case 't':
          c = '\t', p += 2;
          break;
        default:  // '"', '\\' or '/'
          c = p[1], p += 2;
          break;
      }
    } else {
      if (c >= 0x80) return -1;
      ++p;
    }
    if (n == kMaxCheckedName) return -1;
    name[n++] = static_cast<char>(c);
  }
  const std::string_view s(name, n);
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return -1;
}

// p is at '-' or a digit. Returns the byte after the number, or nullptr
// when it is refused. This follows the parser's number routine step by
// step where that decides acceptance: an integer beyond the 64-bit range
// is read as a double (the reader appends ".0"), and a double is refused
// when it comes out infinite, with the parser's shortcuts for exponents
// far out of range and its slow path for more than 19 significant digits.
const uint8_t* Number(const uint8_t* p, const uint8_t* end, std::string* scratch) {
  const uint8_t* const start = p;
  if (*p == '-') ++p;
  const uint8_t* const digits = p;
  uint64_t i = 0;  // wraps, as the parser's does; used only where it cannot have
  while (p < end && IsDigit(*p)) i = 10 * i + (*p++ - '0');
  const size_t int_digits = static_cast<size_t>(p - digits);
  if (int_digits == 0 || (digits[0] == '0' && int_digits > 1)) return nullptr;

  bool is_float = false;
  int64_t exponent = 0;
  size_t digit_count = int_digits;  // the parser's count: the '.' included
  if (p < end && *p == '.') {
    ++p;
    const uint8_t* const fraction = p;
    while (p < end && IsDigit(*p)) i = 10 * i + (*p++ - '0');
    if (p == fraction) return nullptr;
    exponent = fraction - p;
    digit_count = static_cast<size_t>(p - digits);
    is_float = true;
  }
  const uint8_t* exp_digits = nullptr;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    exp_digits = p;
    while (p < end && IsDigit(*p)) ++p;
    if (p == exp_digits) return nullptr;
    const uint8_t* first = exp_digits;
    while (first < p && *first == '0') ++first;
    int64_t value = 999999999999999999;  // the parser's cap for longer exponents
    if (p - first <= 18) {
      value = 0;
      for (const uint8_t* q = first; q < p; ++q) value = 10 * value + (*q - '0');
    }
    exponent += negative ? -value : value;
    is_float = true;
  }
  if (p < end && !IsDelimiter(*p)) return nullptr;

  if (!is_float) {
    // In range, or a double below 1e300 once the reader has made it one.
    if (int_digits <= 300) return p;
    scratch->assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    scratch->append(".0");
    return FiniteByParser(*scratch) ? p : nullptr;
  }
  if (digit_count > 19) {
    const uint8_t* q = digits;
    while (q < p && (*q == '0' || *q == '.')) ++q;
    if (digit_count - static_cast<size_t>(q - digits) > 19) {
      // The parser's slow path reads the whole token again.
      scratch->assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
      return FiniteByParser(*scratch) ? p : nullptr;
    }
  }
  // Here i holds every significant digit exactly: the value is i * 10^exponent.
  if (i == 0 || exponent < -342) return p;
  if (exponent > 308) return nullptr;
  if (exponent <= 288) return p;  // i < 10^19
  *scratch = std::to_string(i) + "e" + std::to_string(exponent);
  return FiniteByParser(*scratch) ? p : nullptr;
}

}  // namespace

bool CheckJsonText(std::string_view text, const std::string_view* names, size_t count,
                   JsonMemberSpan* spans) {
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* p = begin;
  const uint8_t* const end = p + text.size();
  std::string scratch;
  // Bit d: whether the open container at level d is an array.
  std::bitset<kMaxJsonDepth + 1> is_array;
  size_t depth = 0;  // open non-empty containers
  bool root_object = false;
  const uint8_t* key = nullptr;  // of the top-level member being read
  int which = -1;                // its index in names, or -1
  // The last member of each name, recorded once the whole text is known
  // good.
  const uint8_t* found[kMaxFound] = {};
  const uint8_t* found_end[kMaxFound] = {};
  if (count > kMaxFound) count = kMaxFound;

  enum { kValue, kKey, kAfterValue } state = kValue;
  for (;;) {
    p = SkipSpace(p, end);
    if (state == kAfterValue) {
      if (depth == 0) {
        if (p != end) return false;
        for (size_t i = 0; i < count; ++i) {
          if (found[i] != nullptr) {
            spans[i].begin = static_cast<size_t>(found[i] - begin);
            spans[i].end = static_cast<size_t>(found_end[i] - begin);
          }
        }
        return true;
      }
      if (p == end) return false;
      const uint8_t c = *p;
      if (c == ',') {
        ++p;
        state = is_array[depth] ? kValue : kKey;
      } else if (c == static_cast<uint8_t>(is_array[depth] ? ']' : '}')) {
        ++p;
        if (--depth == 0) continue;
        if (depth == 1 && root_object && which >= 0) {
          found[which] = key;
          found_end[which] = p;
        }
      } else {
        return false;
      }
      continue;
    }
    if (p == end) return false;
    if (state == kKey) {
      if (*p != '"') return false;
      const uint8_t* const after = String(p, end);
      if (after == nullptr) return false;
      if (depth == 1 && root_object) {
        key = p;
        which = count > 0 ? NameIndex(p, after, names, count) : -1;
      }
      p = SkipSpace(after, end);
      if (p == end || *p != ':') return false;
      ++p;
      state = kValue;
      continue;
    }

    // A value.
    const uint8_t c = *p;
    if (c == '{' || c == '[') {
      const uint8_t* const next = SkipSpace(p + 1, end);
      if (next < end && *next == static_cast<uint8_t>(c == '{' ? '}' : ']')) {
        // An empty container is not counted in the depth.
        p = next + 1;
      } else {
        if (++depth > kMaxJsonDepth) return false;
        if (depth == 1) root_object = c == '{';
        is_array[depth] = c == '[';
        p = next;
        state = c == '{' ? kKey : kValue;
        continue;
      }
    } else if (c == '"') {
      p = String(p, end);
      if (p == nullptr) return false;
    } else if (c == '-' || IsDigit(c)) {
      p = Number(p, end, &scratch);
      if (p == nullptr) return false;
    } else {
      std::string_view literal;
      if (c == 't') {
        literal = "true";
      } else if (c == 'f') {
        literal = "false";
      } else if (c == 'n') {
        literal = "null";
      } else {
        return false;
      }
      if (static_cast<size_t>(end - p) < literal.size() ||
          std::memcmp(p, literal.data(), literal.size()) != 0) {
        return false;
      }
      p += literal.size();
      if (p < end && !IsDelimiter(*p)) return false;
    }
    state = kAfterValue;
    if (depth == 1 && root_object && which >= 0) {
      found[which] = key;
      found_end[which] = p;
    }
  }
}

}  // namespace quorvane
