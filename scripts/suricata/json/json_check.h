// CheckJsonText: decides whether JsonReader accepts a text, in one pass
// and without building a tree, and finds top-level members by name.
//
// The DOM parser behind JsonReader needs 8 to 16 bytes of tape per value
// and 4 bytes per structural character on top of the text. A caller that
// needs only a few members of a long text checks the whole text here (no
// tape, one bit per level of nesting) and hands the reader just those
// members (see ingest/long_line.h).
//
// Acceptance follows json_reader.h exactly: one well-formed JSON text,
// with bad UTF-8 and lone surrogate escapes accepted (they become U+FFFD),
// no raw control character in a string, integers beyond the 64-bit range
// accepted as doubles, a number rounding to infinity refused wherever it
// stands (decided as the pinned parser's number routine decides it, its
// shortcuts for far-out exponents and its slow path for long mantissas
// included), at most kMaxJsonDepth levels of non-empty containers.
// fuzz/long_line_fuzz.cc checks this against the reader itself.
//
// Pure functions, any thread.
#ifndef SURICATA_JSON_JSON_CHECK_H_
#define SURICATA_JSON_JSON_CHECK_H_

#include <cstddef>
#include <string_view>

namespace quorvane {

// Where one top-level member lies in the text: from the opening quote of
// its name to the end of its value; begin == end when there is none.
struct JsonMemberSpan {
  size_t begin = 0;
  size_t end = 0;
};

// Whether JsonReader would accept `text` (any top-level value). When it
// would and the text is an object, spans[i] is set to the last member
// whose name, escapes resolved, is names[i] (at most kMaxCheckedName
// bytes of ASCII; names past the 32nd are not looked for); the other spans
// are left alone.
inline constexpr size_t kMaxCheckedName = 16;
bool CheckJsonText(std::string_view text, const std::string_view* names, size_t count,
                   JsonMemberSpan* spans);

inline bool JsonTextAccepted(std::string_view text) {
  return CheckJsonText(text, nullptr, 0, nullptr);
}

}  // namespace quorvane

#endif  // SURICATA_JSON_JSON_CHECK_H_
