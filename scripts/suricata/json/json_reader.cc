#include "json/json_reader.h"

#include <simdjson.h>

#include <algorithm>

#include "json/utf8.h"
#include "util/buffer_size.h"

namespace quorvane {

// The inline views in the header read the DOM tape directly, and which
// texts the parser refuses is part of the decoding rules: both hold for the
// copy in third_party/simdjson only, which must be the one found here (not
// a system simdjson.h of another version).
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0 &&
                  simdjson::SIMDJSON_VERSION_REVISION == 1,
              "json_reader.cc is written for the pinned simdjson 3.0.1");
using TapeType = simdjson::internal::tape_type;
static_assert(static_cast<char>(TapeType::START_OBJECT) == '{' &&
              static_cast<char>(TapeType::START_ARRAY) == '[' &&
              static_cast<char>(TapeType::STRING) == '"' &&
              static_cast<char>(TapeType::INT64) == 'l' &&
              static_cast<char>(TapeType::UINT64) == 'u' &&
              static_cast<char>(TapeType::DOUBLE) == 'd' &&
              static_cast<char>(TapeType::TRUE_VALUE) == 't' &&
              static_cast<char>(TapeType::FALSE_VALUE) == 'f' &&
              static_cast<char>(TapeType::NULL_VALUE) == 'n');
static_assert(simdjson::internal::JSON_VALUE_MASK == 0x00FFFFFFFFFFFFFFull);
static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// Buffers are sized for this much text at first, and are cut back to it
// when a long text left them Outgrown (util/buffer_size.h).
constexpr size_t kNormalCapacity = 64 * 1024;

// The parser counts open non-empty containers and refuses a text when the
// count reaches its limit; an empty [] or {} is not counted.
constexpr size_t kParserDepth = kMaxJsonDepth + 1;

bool IsNumberByte(uint8_t c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A byte after which a JSON number may start.
bool IsValueBoundary(uint8_t c) {
  return c == ':' || c == ',' || c == '[' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The code unit of four hex digits at p, or -1.
int Hex4(const uint8_t* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = p[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// True when the text may hold the integer token -0, which the parser would
// hand over as the integer 0. A cheap over-approximation (it can match
// inside a string); the rewrite below decides exactly.
bool MayHoldNegativeZero(const char* data, size_t size) {
  const char* end = data + size;
  const char* p = data;
  while ((p = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p))))) {
    if (end - p >= 2 && p[1] == '0' &&
        (end - p == 2 || !IsNumberByte(static_cast<uint8_t>(p[2]))) &&
        (p == data || IsValueBoundary(static_cast<uint8_t>(p[-1])))) {
      return true;
    }
    ++p;
  }
  return false;
}

// Rewrites a JSON text into one that the parser takes as the tree of the
// original should be, leaving everything else byte for byte:
//   - each byte that does not start a well-formed UTF-8 sequence becomes
//     U+FFFD (anywhere: outside strings the text stays invalid);
//   - inside strings, a \uD800..\uDFFF escape that is not a high surrogate
//     followed by a low one becomes \uFFFD;
//   - outside strings, the integer -0 and integers beyond the 64-bit range
//     get ".0" appended, so that they are read as doubles.
// None of these touches a quote or a backslash, so the rewritten text has
// the same string boundaries as the original, and a text that was invalid
// for any other reason stays invalid. Returns whether anything changed.
class Rewriter {
 public:
  Rewriter(const char* data, size_t size, std::string* out)
      : p_(reinterpret_cast<const uint8_t*>(data)), end_(p_ + size), pending_(p_), out_(out) {
    out_->clear();
    out_->reserve(size + kJsonPadding);
  }

  bool Run() {
    bool in_string = false;
    while (p_ < end_) {
      const uint8_t c = *p_;
      if (c >= 0x80) {
        const size_t n = Utf8SequenceLength(p_, end_);
        if (n == 0) {
          Replace(1, kUtf8Replacement);
          replaced_utf8_ = true;
        } else {
          p_ += n;
        }
      } else if (in_string) {
        if (c == '"') {
          in_string = false;
          ++p_;
        } else if (c == '\\') {
          Escape();
        } else {
          ++p_;
        }
      } else if (c == '"') {
        in_string = true;
        ++p_;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        Number();
      } else {
        ++p_;
      }
    }
    Flush(end_);
    out_->reserve(out_->size() + kJsonPadding);
    return changed_;
  }

  // Whether a byte that was not UTF-8 was replaced.
  bool replaced_utf8() const { return replaced_utf8_; }

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  void Flush(const uint8_t* upto) {
    out_->append(reinterpret_cast<const char*>(pending_), static_cast<size_t>(upto - pending_));
    pending_ = upto;
  }
  // Replaces the n bytes at p_ and moves past them.
  void Replace(size_t n, std::string_view with) {
    Flush(p_);
    out_->append(with);
    p_ += n;
    pending_ = p_;
    changed_ = true;
  }

  // p_ is at a backslash inside a string.
  void Escape() {
    int unit;
    if (left() >= 6 && p_[1] == 'u' && (unit = Hex4(p_ + 2)) >= 0) {
      if (unit < 0xD800 || unit > 0xDFFF) {
        p_ += 6;
        return;
      }
      int low;
      if (unit <= 0xDBFF && left() >= 12 && p_[6] == '\\' && p_[7] == 'u' &&
          (low = Hex4(p_ + 8)) >= 0xDC00 && low <= 0xDFFF) {
        p_ += 12;
        return;
      }
      Replace(6, "\\uFFFD");
      return;
    }
    // Any other escape: the backslash and the escaped byte. A non-ASCII byte
    // after the backslash (an invalid escape anyway) is checked as UTF-8 on
    // the next turn.
    p_ += left() >= 2 && p_[1] < 0x80 ? 2 : 1;
  }

  // p_ is at the first byte of a number token outside strings.
  void Number() {
    const uint8_t* start = p_;
    while (p_ < end_ && IsNumberByte(*p_)) ++p_;
    const uint8_t* digits = *start == '-' ? start + 1 : start;
    const size_t n = static_cast<size_t>(p_ - digits);
    if (n == 0 || (n > 1 && digits[0] == '0')) return;  // not a valid integer
    for (const uint8_t* q = digits; q < p_; ++q) {
      if (*q < '0' || *q > '9') return;  // a fraction or an exponent
    }
    const char* d = reinterpret_cast<const char*>(digits);
    bool as_double;
    if (*start == '-') {
      as_double = (n == 1 && d[0] == '0') || n > 19 ||
                  (n == 19 && std::memcmp(d, "9223372036854775808", 19) > 0);
    } else {
      as_double = n > 20 || (n == 20 && std::memcmp(d, "18446744073709551615", 20) > 0);
    }
    if (as_double) {
      Flush(p_);
      out_->append(".0");
      changed_ = true;
    }
  }

  const uint8_t* p_;
  const uint8_t* const end_;
  const uint8_t* pending_;  // first byte not yet copied to out_
  std::string* out_;
  bool changed_ = false;
  bool replaced_utf8_ = false;
};

}  // namespace

struct JsonReader::Impl {
  simdjson::dom::parser parser;
  simdjson::dom::document doc;
  std::string padded;   // Parse's copy of the caller's text
  std::string rewrite;  // the rewritten text of the slow path
  // The text of the last successful parse, while its -0 tokens may still
  // read as integer 0.
  const char* zero_text = nullptr;
  size_t zero_size = 0;
  // Whether the text of the last successful parse was UTF-8 throughout.
  bool utf8 = true;

  Impl() { Reserve(kNormalCapacity); }

  void Reserve(size_t capacity) {
    // A failed allocation is retried by the parser itself on the next
    // parse; only the depth limit must not fall back to the default.
    (void)parser.allocate(capacity, kParserDepth);
    (void)doc.allocate(capacity);
  }

  static bool Oversized(size_t capacity, size_t size) {
    return Outgrown(capacity, std::max(size, kNormalCapacity));
  }

  // Gives back the memory of a much longer earlier text and makes sure the
  // depth limit is in place.
  void Fit(size_t size) {
    if (Oversized(parser.capacity(), size) || parser.max_depth() != kParserDepth) {
      Reserve(std::max(size, kNormalCapacity));
    }
    if (Oversized(rewrite.capacity(), size)) std::string().swap(rewrite);
  }

  simdjson::error_code ParseInto(const char* data, size_t size) {
    return parser.parse_into_document(doc, data, size, false).error();
  }

  bool Root(JsonValue* root) const {
    *root = JsonValue(doc.tape.get(), doc.string_buf.get(), 1);
    return true;
  }
};

JsonReader::JsonReader() : impl_(std::make_unique<Impl>()) {}
JsonReader::~JsonReader() = default;

bool JsonReader::ParsePadded(const char* data, size_t size, JsonValue* root) {
  Impl& m = *impl_;
  m.zero_text = nullptr;
  m.Fit(size);
  const simdjson::error_code err = m.ParseInto(data, size);
  if (err == simdjson::SUCCESS) {
    // The common case: nothing to repair.
    m.zero_text = data;
    m.zero_size = size;
    m.utf8 = true;  // the parser checks the whole text
    return m.Root(root);
  }
  if (err != simdjson::UTF8_ERROR && err != simdjson::STRING_ERROR && err != simdjson::NUMBER_ERROR)
    return false;
  // The rewrite turns -0 tokens into doubles as well.
  Rewriter rewriter(data, size, &m.rewrite);
  if (!rewriter.Run()) return false;
  if (m.ParseInto(m.rewrite.data(), m.rewrite.size()) != simdjson::SUCCESS) return false;
  m.utf8 = !rewriter.replaced_utf8();
  return m.Root(root);
}

bool JsonReader::RereadNegativeZeros(JsonValue* root) {
  Impl& m = *impl_;
  const char* data = m.zero_text;
  const size_t size = m.zero_size;
  m.zero_text = nullptr;
  if (data == nullptr || !MayHoldNegativeZero(data, size)) return false;
  if (!Rewriter(data, size, &m.rewrite).Run()) return false;  // only look-alikes in strings
  if (m.ParseInto(m.rewrite.data(), m.rewrite.size()) != simdjson::SUCCESS) {
    // Cannot happen (the text parsed, and only -0 tokens changed); keep
    // the caller's tree usable all the same.
    (void)m.ParseInto(data, size);
    return false;
  }
  return m.Root(root);
}

bool JsonReader::last_text_was_utf8() const { return impl_->utf8; }

size_t JsonReader::capacity() const { return impl_->parser.capacity(); }

bool JsonReader::Parse(std::string_view text, JsonValue* root) {
  Impl& m = *impl_;
  if (Impl::Oversized(m.padded.capacity(), text.size())) std::string().swap(m.padded);
  m.padded.reserve(text.size() + kJsonPadding);
  m.padded.assign(text);
  if (!ParsePadded(m.padded.data(), m.padded.size(), root)) return false;
  RereadNegativeZeros(root);
  return true;
}

}  // namespace quorvane
