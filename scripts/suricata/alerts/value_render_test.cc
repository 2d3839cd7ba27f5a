/*
 * Parses JSON text and compares its rendering with exact expected strings. The table and nesting
 * tests go through Render, which wraps the text as an object's member, parses it and renders that
 * member. The absent-member test calls RenderMember directly, since it needs a name the object
 * does not hold.
 */
#include "alerts/value_render.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

// The rendering of `json` as the member "v" of an object.
std::string Render(JsonReader* r, const std::string& json) {
  JsonValue root;
  JsonObject obj;
  // No case expects "refused", so input the reader rejects shows up as a failed comparison.
  if (!r->Parse(R"({"v":)" + json + "}", &root) || !root.GetObject(&obj)) return "refused";
  return RenderMember(obj, "v");
}

TEST(RenderValue, Table) {
  JsonReader r;
  struct {
    std::string json;
    std::string want;
  } cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"false", "false"},
      // Texts: unquoted, escapes resolved, bytes as decoded.
      {R"("ET SCAN Nmap")", "ET SCAN Nmap"},
      {R"("")", ""},
      {R"("a \"quoted\" \\ b")", R"(a "quoted" \ b)"},
      {R"("caf\u00e9 \u2603 \ud83d\ude00")", "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80"},
      {"\"Москва\"", "Москва"},
      {"\"x\xFFy\"", "x\xEF\xBF\xBDy"},
      // Numbers: the shortest digits that read back; plain for decimal
      // exponents -4..5, d.ddde±XX otherwise.
      {"0", "0"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"1", "1"},
      {"-3", "-3"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"123456", "123456"},
      {"999999", "999999"},
      {"100000", "100000"},
      {"123456.7", "123456.7"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"2500000", "2.5e+06"},
      {"2.5e6", "2.5e+06"},
      {"0.0001", "0.0001"},
      {"0.00012345", "0.00012345"},
      {"0.00001", "1e-05"},
      {"-0.000015", "-1.5e-05"},
      {"1.5e300", "1.5e+300"},
      {"1e100", "1e+100"},
      {"1e21", "1e+21"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.3333333333333333", "0.3333333333333333"},
      {"9007199254740993", "9.007199254740992e+15"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"2001219", "2.001219e+06"},
      // Arrays and objects, at every depth.
      {"[]", "[]"},
      {R"([1,"a",null])", "[1 a <nil>]"},
      {R"([[1,[2]],[],[true,"x y"]])", "[[1 [2]] [] [true x y]]"},
      {"{}", "map[]"},
      {R"({"b":1,"a":"x"})", "map[a:x b:1]"},
      {R"({"b":1,"B":2,"a":3,"\u00e9":4,"":5})", "map[:5 B:2 a:3 b:1 \xC3\xA9:4]"},
      {R"({"a":1,"b":2,"a":"later"})", "map[a:later b:2]"},
      {R"({"z":{"y":[1,{"x":null,"w":[]}]},"a":[{}]})",
       "map[a:[map[]] z:map[y:[1 map[w:[] x:<nil>]]]]"},
      {R"([{"b":[{"d":1,"c":2}],"a":0},-0])", "[map[a:0 b:[map[c:2 d:1]]] -0]"},
  };
  // One reader serves all cases in turn: each rendering is a finished string before the next
  // Parse. A mismatch prints its JSON and the loop goes on.
  for (const auto& c : cases) EXPECT_EQ(Render(&r, c.json), c.want) << c.json;
}

TEST(RenderValue, AbsentMember) {
  JsonReader r;
  JsonValue root;
  JsonObject obj;
  ASSERT_TRUE(r.Parse(R"({"signature":"x"})", &root) && root.GetObject(&obj));
  EXPECT_EQ(RenderMember(obj, "category"), "<nil>");
  // An object no parse has filled must also answer as one without the member.
  EXPECT_EQ(RenderMember(JsonObject(), "category"), "<nil>");
}

TEST(RenderValue, DeepestNesting) {
  JsonReader r;
  // The object holding "v" is one level, so 9,999 more.
  const size_t depth = kMaxJsonDepth - 1;
  // Arrays of one element need no separator, so the rendering equals the input.
  EXPECT_EQ(Render(&r, std::string(depth, '[') + "1" + std::string(depth, ']')),
            std::string(depth, '[') + "1" + std::string(depth, ']'));
  // Arrays at even levels, objects at odd ones. "b" precedes "a" in the input but follows it in
  // the rendering, so each object still has a member to write after its whole nested value. With
  // depth 2, [{"b":0,"a":"x"}] gives [map[a:x b:0]].
  std::string json, want;
  for (size_t i = 0; i < depth; ++i) {
    json += i % 2 ? R"({"b":0,"a":)" : "[";
    want += i % 2 ? "map[a:" : "[";
  }
  json += R"("x")";
  want += "x";
  // Closes from the innermost level outwards; the test comes before the decrement, so the unsigned
  // index ends the loop at 0 without being used wrapped.
  for (size_t i = depth; i-- > 0;) {
    json += i % 2 ? "}" : "]";
    want += i % 2 ? " b:0]" : "]";
  }
  EXPECT_EQ(Render(&r, json), want);
}

}  // namespace
}  // namespace quorvane
