// JsonReader: checks one JSON text as a whole and decodes it into a read-only
// tree, and JsonValue / JsonObject / JsonArray: views into that tree.
//
// The reader wraps the DOM parser of the pinned simdjson that the project
// builds itself (third_party/simdjson), so that the rules below hold alike
// on every release it is built on; no file outside json/ needs that library. On top of what the
// library does, the tree follows these rules:
//   - Text that is not exactly one well-formed JSON text fails.
//   - Every number is a double, rounded to nearest. Integers beyond the
//     64-bit range are accepted (as the nearest double); a number that would
//     round to infinity fails the whole text, wherever it stands. An integer
//     written "-0" is the double -0 (after RereadNegativeZeros, see there).
//   - Bytes that are not well-formed UTF-8 each become one U+FFFD, and so
//     does a \uD800..\uDFFF escape that is not part of a surrogate pair.
//   - Nesting up to kMaxJsonDepth objects and arrays (the root included) is
//     accepted; deeper text fails (an innermost empty [] or {} is not
//     counted). Nothing recurses on the nesting depth.
//   - Objects keep their members as written; Find() returns the last member
//     of a name, so a later duplicate wins whatever its type.
//
// One reader serves one thread and is reused line after line: once its
// buffers have grown to the longest text seen, a parse allocates nothing.
// After a text much longer than usual its buffers shrink back on the next
// parse. Views stay valid until the next parse on the same reader.
#ifndef SURICATA_JSON_JSON_READER_H_
#define SURICATA_JSON_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane {

// Bytes after the end of a text that ParsePadded may read (but never uses).
inline constexpr size_t kJsonPadding = 64;
// Deepest nesting of objects and arrays that a text may have.
inline constexpr size_t kMaxJsonDepth = 10000;

class JsonArray;
class JsonObject;

// A view of one value of the last parsed document. Trivially copyable; a
// default-constructed value is null. The layout below is the parser's tape:
// one 64-bit word per value (numbers take a second word), the type in the
// top byte; json_reader.cc checks these constants against the library.
class JsonValue {
 public:
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;

  Type type() const;
  bool IsNull() const { return type() == Type::kNull; }

  // Each getter succeeds only for a value of its own type.
  bool GetBool(bool* out) const;
  bool GetNumber(double* out) const;            // integers as the nearest double
  bool GetString(std::string_view* out) const;  // escapes resolved, UTF-8
  bool GetArray(JsonArray* out) const;
  bool GetObject(JsonObject* out) const;

 private:
  friend class JsonArray;
  friend class JsonObject;
  friend class JsonReader;

  static constexpr uint64_t kPayloadMask = 0x00FFFFFFFFFFFFFFull;

  JsonValue(const uint64_t* tape, const uint8_t* strings, size_t index)
      : tape_(tape), strings_(strings), index_(index) {}

  char tag() const { return tape_ == nullptr ? 'n' : static_cast<char>(tape_[index_] >> 56); }
  // Index of the word after this value (after the closing word of a
  // container).
  size_t after() const {
    switch (tag()) {
      case '{':
      case '[':
        return static_cast<uint32_t>(tape_[index_]);
      case 'l':
      case 'u':
      case 'd':
        return index_ + 2;
      default:
        return index_ + 1;
    }
  }
  std::string_view text() const {
    const uint8_t* p = strings_ + (tape_[index_] & kPayloadMask);
    uint32_t len;
    std::memcpy(&len, p, sizeof(len));
    return std::string_view(reinterpret_cast<const char*>(p + sizeof(len)), len);
  }

  const uint64_t* tape_ = nullptr;
  const uint8_t* strings_ = nullptr;
  size_t index_ = 0;
};

// A view of one object: its members in the order written, duplicates kept.
class JsonObject {
 public:
  struct Member {
    std::string_view name;
    JsonValue value;
  };

  class Iterator {
   public:
    Member operator*() const {
      JsonValue key(tape_, strings_, index_);
      return Member{key.text(), JsonValue(tape_, strings_, index_ + 1)};
    }
    Iterator& operator++() {
      index_ = JsonValue(tape_, strings_, index_ + 1).after();
      return *this;
    }
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    friend class JsonObject;
    Iterator(const uint64_t* tape, const uint8_t* strings, size_t index)
        : tape_(tape), strings_(strings), index_(index) {}
    const uint64_t* tape_;
    const uint8_t* strings_;
    size_t index_;  // of the member's name
  };

  JsonObject() = default;  // an object without members

  Iterator begin() const { return Iterator(object_.tape_, object_.strings_, first()); }
  Iterator end() const { return Iterator(object_.tape_, object_.strings_, last()); }
  bool empty() const { return first() == last(); }

  // The value of the last member called `name`; false when there is none.
  bool Find(std::string_view name, JsonValue* value) const;

 private:
  friend class JsonValue;
  explicit JsonObject(JsonValue object) : object_(object) {}
  size_t first() const { return object_.tape_ == nullptr ? 0 : object_.index_ + 1; }
  size_t last() const { return object_.tape_ == nullptr ? 0 : object_.after() - 1; }

  JsonValue object_;
};

// A view of one array: its elements in order.
class JsonArray {
 public:
  class Iterator {
   public:
    JsonValue operator*() const { return JsonValue(tape_, strings_, index_); }
    Iterator& operator++() {
      index_ = JsonValue(tape_, strings_, index_).after();
      return *this;
    }
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    friend class JsonArray;
    Iterator(const uint64_t* tape, const uint8_t* strings, size_t index)
        : tape_(tape), strings_(strings), index_(index) {}
    const uint64_t* tape_;
    const uint8_t* strings_;
    size_t index_;
  };

  JsonArray() = default;  // an empty array

  Iterator begin() const { return Iterator(array_.tape_, array_.strings_, first()); }
  Iterator end() const { return Iterator(array_.tape_, array_.strings_, last()); }
  bool empty() const { return first() == last(); }

 private:
  friend class JsonValue;
  explicit JsonArray(JsonValue array) : array_(array) {}
  size_t first() const { return array_.tape_ == nullptr ? 0 : array_.index_ + 1; }
  size_t last() const { return array_.tape_ == nullptr ? 0 : array_.after() - 1; }

  JsonValue array_;
};

class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Decodes `size` bytes at `data`, of which the kJsonPadding bytes after
  // the end must be readable (a std::string with that much spare capacity
  // will do). On success *root is the top-level value, of any type. Returns
  // false, and leaves *root unchanged, when the text is refused.
  //
  // One rule is left to RereadNegativeZeros: here an integer written -0
  // may come out as the integer 0, because finding such tokens costs a
  // scan of the whole text and only renderings care about the sign.
  bool ParsePadded(const char* data, size_t size, JsonValue* root);

  // For the text of the last successful ParsePadded, which must still be
  // in place unchanged: when it holds an integer written -0, decodes it
  // again with those read as the double -0, sets *root to the new root and
  // returns true (earlier views are then invalid). Returns false, changing
  // nothing, when there was nothing to do.
  bool RereadNegativeZeros(JsonValue* root);

  // Decodes any text by all the rules above, -0 included; the text is
  // copied into a padded buffer of the reader's.
  bool Parse(std::string_view text, JsonValue* root);

  // Whether the text of the last successful parse was well-formed UTF-8
  // throughout, outside strings too (json/utf8.h says what is not).
  bool last_text_was_utf8() const;

  // The length of text the parser's buffers are sized for (for tests).
  size_t capacity() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- inline implementation ----

inline JsonValue::Type JsonValue::type() const {
  switch (tag()) {
    case 't':
    case 'f':
      return Type::kBool;
    case 'l':
    case 'u':
    case 'd':
      return Type::kNumber;
    case '"':
      return Type::kString;
    case '[':
      return Type::kArray;
    case '{':
      return Type::kObject;
    default:
      return Type::kNull;
  }
}

inline bool JsonValue::GetBool(bool* out) const {
  char t = tag();
  if (t != 't' && t != 'f') return false;
  *out = t == 't';
  return true;
}

inline bool JsonValue::GetNumber(double* out) const {
  switch (tag()) {
    case 'd':
      std::memcpy(out, &tape_[index_ + 1], sizeof(double));
      return true;
    case 'l': {
      int64_t v;
      std::memcpy(&v, &tape_[index_ + 1], sizeof(v));
      *out = static_cast<double>(v);
      return true;
    }
    case 'u': {
      uint64_t v;
      std::memcpy(&v, &tape_[index_ + 1], sizeof(v));
      *out = static_cast<double>(v);
      return true;
    }
    default:
      return false;
  }
}

inline bool JsonValue::GetString(std::string_view* out) const {
  if (tag() != '"') return false;
  *out = text();
  return true;
}

inline bool JsonValue::GetArray(JsonArray* out) const {
  if (tag() != '[') return false;
  *out = JsonArray(*this);
  return true;
}

inline bool JsonValue::GetObject(JsonObject* out) const {
  if (tag() != '{') return false;
  *out = JsonObject(*this);
  return true;
}

inline bool JsonObject::Find(std::string_view name, JsonValue* value) const {
  bool found = false;
  for (Member m : *this) {
    if (m.name == name) {
      *value = m.value;
      found = true;
    }
  }
  return found;
}

}  // namespace quorvane

#endif  // SURICATA_JSON_JSON_READER_H_
