#include "json/json_check.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"

namespace quorvane {
namespace {

// Texts at the edges of what the reader accepts: the check must give the
// reader's verdict on each (both are compared with the expected one, so
// that a case cannot pass by both being wrong).
TEST(JsonCheck, AcceptsExactlyWhatTheReaderAccepts) {
  const std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string deep_ok2 =
      std::string(kMaxJsonDepth, '[') + "1" + std::string(kMaxJsonDepth, ']');
  const std::string too_deep =
      std::string(kMaxJsonDepth + 1, '[') + "1" + std::string(kMaxJsonDepth + 1, ']');
  const std::string digits400(400, '1');
  const std::string zeros(700, '0');
  struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"{}", true},
      {" {\"a\":1} \r\n\t", true},
      {"[1,2]", true},
      {"\"s\"", true},
      {"-0", true},
      {"true", true},
      {"nul", false},
      {"", false},
      {"   ", false},
      {"{} {}", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{,}", false},
      {"[1 2]", false},
      {"[1\"a\"]", false},
      {"[true\"a\"]", false},
      {"[truex]", false},
      {"{\"a\":1}\f", false},
      {std::string("{\"a\":1}\0", 8), false},
      // Strings.
      {"{\"a\":\"\\u0000\\/\\b\\f\\n\\r\\t\\\"\\\\\"}", true},
      {"{\"a\":\"\\x\"}", false},
      {"{\"a\":\"\\u12G4\"}", false},
      {"{\"a\":\"\\u12\"}", false},
      {"{\"a\":\"tab\there\"}", false},
      {"{\"a\":\"\x7f\"}", true},
      {"{\"a\":\"\\uD800\"}", true},
      {"{\"a\":\"\\uDC00\\uD800x\"}", true},
      {"{\"a\":\"\\uD800\\uDC00\"}", true},
      {"{\"a\":\"\\uD800\\u12G4\"}", false},
      {"{\"a\":\"\xff\xfe\xed\xa0\x80\"}", true},
      {"{\"\xff\":1}", true},
      {"{\"a\":1\xff}", false},
      {"{\"a\":\"\\\xc3\xa9\"}", false},
      {"{\"a\":\"unclosed}", false},
      // Numbers.
      {"[0,-0,1.5,-1e-5,1E+2,0.0e0]", true},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[+1]", false},
      {"[1e]", false},
      {"[1e+]", false},
      {"[-]", false},
      {"[1.5.3]", false},
      {"[0x1]", false},
      {"[18446744073709551616,-9223372036854775809]", true},
      {"[" + digits400 + "]", false},
      {"[1" + std::string(308, '0') + "]", true},
      {"[2" + std::string(308, '0') + "]", false},
      {"[1.7976931348623157e308,-1.7976931348623158e308]", true},
      {"[1.7976931348623159e308]", false},
      {"[1e309]", false},
      {"[10e308]", false},
      {"[0e999999999999999999999]", true},
      {"[1e-999999999999999999999]", true},
      {"[1e000000000000000000000000001]", true},
      {"[1234567890.1234567890e299]", true},
      {"[1234567890.1234567890e300]", false},
      {"[0." + zeros + "1e700]", true},
      {"[9999999999999999999e289]", true},
      {"[9999999999999999999e290]", false},
      // Long mantissas with exponents past what the parser's slow path reads.
      {"[1" + zeros + "e-700]", true},
      {"[1" + std::string(700000, '0') + "e-700000]", false},  // 1, but not to the parser
      {"[0.0000000000000000000000000000000000000001e99999999999999999999]", false},
      // Depth: non-empty containers count, innermost empty ones do not.
      {deep_ok, true},
      {deep_ok2, true},
      {"[" + deep_ok + "]", true},
      {"[[" + deep_ok + "]]", false},
      {too_deep, false},
      {"{\"a\":" + deep_ok.substr(1, deep_ok.size() - 2) + "}", true},
  };
  JsonReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    JsonValue root;
    EXPECT_EQ(reader.Parse(c.text, &root), c.accepted);
    EXPECT_EQ(JsonTextAccepted(c.text), c.accepted);
  }
}

// Spans of the last member of each name asked for, escaped names
// included; nothing for a text that is refused or not an object.
TEST(JsonCheck, FindsTheLastMemberOfEachName) {
  const std::string_view names[] = {"a", "bc"};
  const std::string text = R"({"a":1, "b\u0063" : [1,{"a":2}] ,"x":{},"a":"last"})";
  JsonMemberSpan spans[2];
  ASSERT_TRUE(CheckJsonText(text, names, 2, spans));
  EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), R"("a":"last")");
  EXPECT_EQ(text.substr(spans[1].begin, spans[1].end - spans[1].begin),
            R"("b\u0063" : [1,{"a":2}])");
  for (const char* other : {R"([{"a":1}])", R"({"a":1,})", R"({"b":{"a":1}})"}) {
    JsonMemberSpan none[2];
    CheckJsonText(other, names, 2, none);
    EXPECT_EQ(none[0].end, 0u) << other;
    EXPECT_EQ(none[1].end, 0u) << other;
  }
}

}  // namespace
}  // namespace quorvane
