// Well-formed UTF-8 by the rule the JSON reader applies to text: a byte
// that does not start a well-formed sequence (a stray continuation byte, a
// lead byte whose sequence is cut short, overlong or beyond U+10FFFF, an
// encoded surrogate) is one invalid unit, and becomes one U+FFFD.
//
// Pure functions; any thread.
#ifndef SURICATA_JSON_UTF8_H_
#define SURICATA_JSON_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// U+FFFD in UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at p, which
// lies before end; 0 when p does not start one.
size_t Utf8SequenceLength(const uint8_t* p, const uint8_t* end);

// True when `text` is well-formed UTF-8 throughout (fast: vectorised).
bool IsUtf8(std::string_view text);

// Replaces each byte of *text that does not start a well-formed sequence by
// U+FFFD, keeping everything else byte for byte. Returns how many bytes
// were replaced; *text is untouched when none was.
size_t ReplaceInvalidUtf8(std::string* text);

}  // namespace quorvane

#endif  // SURICATA_JSON_UTF8_H_
