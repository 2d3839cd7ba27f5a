/*
 * Checks what a caller sees of the reader: how numbers round or are refused, the sign of -0, walks
 * over the tree, the depth limit and the size of the buffers. Nearly all cases use Parse, which
 * ends by rereading negative zeros; one test calls ParsePadded and RereadNegativeZeros itself to
 * observe the state between the two. Each test keeps one reader for several texts, so state left
 * by one parse is exercised by the next. Views end with the next parse, hence the repeated lookups
 * from the root.
 */
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// The number in {"n": <text>}, or NaN when the text is refused.
double NumberOf(JsonReader* r, const std::string& text) {
  JsonValue root, n;
  JsonObject obj;
  double x;
  // The text is pasted in unquoted, so it may carry further members: -0,"s":"x" gives
  // {"n":-0,"s":"x"}. NaN is free to mean refusal because JSON has no way to write it.
  if (!r->Parse(R"({"n":)" + text + "}", &root) || !root.GetObject(&obj) || !obj.Find("n", &n) ||
      !n.GetNumber(&x)) {
    return std::nan("");
  }
  return x;
}

TEST(JsonReader, NumbersAreDoubles) {
  JsonReader r;
  struct {
    const char* text;
    double want;
  } cases[] = {
      {"0", 0.0},
      {"-1", -1.0},
      {"9007199254740993", 9007199254740992.0},  // int64 on the tape, rounded
      {"9223372036854775807", 9223372036854775808.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"18446744073709551615", 18446744073709551616.0},  // uint64 on the tape
      // Beyond the 64-bit range: the parser refuses these; read as doubles.
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"1234567890123456789012345", 1.2345678901234568e24},
      {"-12345678901234567890123", -1.2345678901234568e22},
      {"100000000000000000000000000000000000000000000000000", 1e50},
      {"2.5e6", 2.5e6},
      {"1e-999", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  // The comparison is exact. 9007199254740993 is 2^53 + 1, halfway between two doubles, and the
  // tie goes to the even one, 2^53.
  for (const auto& c : cases) EXPECT_EQ(NumberOf(&r, c.text), c.want) << c.text;

  for (const char* inf : {"1e999", "-1e400", "1.8e308", "1e999999999999"}) {
    EXPECT_TRUE(std::isnan(NumberOf(&r, inf))) << inf;
  }
  // Not integers: left to the parser, which refuses them.
  for (const char* bad :
       {"01", "-01", "00000000000000000000001", "1.", ".5", "+1", "-", "1e", "0x10"}) {
    // The long run of zeros has more than 20 digits, but Rewriter::Number returns on the leading
    // zero before it looks at the length.
    EXPECT_TRUE(std::isnan(NumberOf(&r, bad))) << bad;
  }
}

TEST(JsonReader, NegativeZero) {
  JsonReader r;
  for (const char* text : {"-0", "-0.0", "-0e0", "-0E+3", " -0 "}) {
    double x = NumberOf(&r, text);
    EXPECT_EQ(x, 0.0) << text;
    // -0.0 == 0.0 holds, so only signbit can tell the two zeros apart.
    EXPECT_TRUE(std::signbit(x)) << text;
  }
  EXPECT_FALSE(std::signbit(NumberOf(&r, "0")));
  // Also when the text goes through the repair for another reason.
  EXPECT_TRUE(std::signbit(NumberOf(&r, "-0,\"s\":\"\xFF\"")));

  // Among other values, and with look-alikes inside strings left alone.
  JsonValue root, v;
  JsonObject obj;
  JsonArray arr;
  ASSERT_TRUE(
      r.Parse(R"({"s":"a -0 b","t":"2024-01-02T03:04:05-0500","a":[0,-0,[-0],-0]})", &root));
  ASSERT_TRUE(root.GetObject(&obj));
  std::string_view s;
  ASSERT_TRUE(obj.Find("s", &v) && v.GetString(&s));
  EXPECT_EQ(s, "a -0 b");
  ASSERT_TRUE(obj.Find("t", &v) && v.GetString(&s));
  EXPECT_EQ(s, "2024-01-02T03:04:05-0500");
  ASSERT_TRUE(obj.Find("a", &v) && v.GetArray(&arr));
  std::vector<bool> signs;
  for (JsonValue e : arr) {
    double x;
    JsonArray inner;
    // The third element is the nested [-0]; its only element is taken instead.
    if (e.GetArray(&inner))
      ASSERT_TRUE((*inner.begin()).GetNumber(&x));
    else
      ASSERT_TRUE(e.GetNumber(&x));
    signs.push_back(std::signbit(x));
  }
  EXPECT_EQ(signs, (std::vector<bool>{false, true, true, true}));
}

TEST(JsonReader, NegativeZeroOnRequest) {
  JsonReader r;
  JsonValue root, v;
  JsonObject obj;
  double x;
  std::string text = R"({"a":-0,"s":"x:-0"})";
  // ParsePadded may read kJsonPadding bytes past the end, so the string must own that much spare
  // capacity.
  text.reserve(text.size() + kJsonPadding);
  ASSERT_TRUE(r.ParsePadded(text.data(), text.size(), &root));
  ASSERT_TRUE(root.GetObject(&obj) && obj.Find("a", &v) && v.GetNumber(&x));
  EXPECT_FALSE(std::signbit(x));  // the fast path leaves the sign
  ASSERT_TRUE(r.RereadNegativeZeros(&root));
  // The reread decoded the text again, so obj and v must be fetched from the new root.
  ASSERT_TRUE(root.GetObject(&obj) && obj.Find("a", &v) && v.GetNumber(&x));
  EXPECT_TRUE(std::signbit(x));
  EXPECT_FALSE(r.RereadNegativeZeros(&root));  // done already

  text = R"({"s":"x:-0","t":[0]})";  // only a look-alike in a string
  text.reserve(text.size() + kJsonPadding);
  ASSERT_TRUE(r.ParsePadded(text.data(), text.size(), &root));
  // The colon before and the quote after make "x:-0" pass the quick scan; the rewrite then changes
  // nothing, no second parse runs, and the old root stays usable.
  EXPECT_FALSE(r.RereadNegativeZeros(&root));
  ASSERT_TRUE(root.GetObject(&obj) && obj.Find("s", &v));
}

TEST(JsonReader, TreeViews) {
  JsonReader r;
  JsonValue root;
  ASSERT_TRUE(
      r.Parse(R"({"a":1,"b":[true,null,"s",{}],"a":{"c":false},"\u00e9\uD800":2.5})", &root));
  EXPECT_EQ(root.type(), JsonValue::Type::kObject);
  JsonObject obj;
  ASSERT_TRUE(root.GetObject(&obj));

  // Members in the order written, duplicates kept.
  std::vector<std::string> names;
  for (JsonObject::Member m : obj) names.emplace_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a", "\xC3\xA9\xEF\xBF\xBD"}));

  // Find: the last of a name, whatever its type.
  JsonValue a;
  ASSERT_TRUE(obj.Find("a", &a));
  EXPECT_EQ(a.type(), JsonValue::Type::kObject);
  double x;
  // The later object hides the earlier 1; Find does not fall back to a member of a fitting type.
  EXPECT_FALSE(a.GetNumber(&x));
  EXPECT_FALSE(obj.Find("A", &a));

  JsonValue b;
  JsonArray arr;
  ASSERT_TRUE(obj.Find("b", &b) && b.GetArray(&arr));
  std::vector<JsonValue::Type> types;
  JsonValue last;
  for (JsonValue e : arr) {
    types.push_back(e.type());
    last = e;
  }
  EXPECT_EQ(types,
            (std::vector<JsonValue::Type>{JsonValue::Type::kBool, JsonValue::Type::kNull,
                                          JsonValue::Type::kString, JsonValue::Type::kObject}));
  JsonObject empty;
  EXPECT_TRUE(last.GetObject(&empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(JsonObject().empty());
  EXPECT_TRUE(JsonArray().empty());
  EXPECT_TRUE(JsonValue().IsNull());

  // Scalars at the top are decoded (the caller decides).
  ASSERT_TRUE(r.Parse(" \"x\" ", &root));
  EXPECT_EQ(root.type(), JsonValue::Type::kString);
  ASSERT_TRUE(r.Parse("null", &root));
  EXPECT_TRUE(root.IsNull());
}

TEST(JsonReader, NestingDepth) {
  JsonReader r;
  JsonValue root;
  auto arrays = [](size_t depth, const char* inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  EXPECT_TRUE(r.Parse(arrays(kMaxJsonDepth, "1"), &root));
  // The innermost [] is not counted, so this text reaches only 9999 levels.
  EXPECT_TRUE(r.Parse(arrays(kMaxJsonDepth, ""), &root));
  EXPECT_FALSE(r.Parse(arrays(kMaxJsonDepth + 1, "1"), &root));
  EXPECT_FALSE(r.Parse(arrays(100000, "1"), &root));
  EXPECT_FALSE(r.Parse(arrays(100000, ""), &root));
  std::string objects;
  for (size_t i = 0; i < kMaxJsonDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(r.Parse(objects, &root));
  EXPECT_FALSE(r.Parse(R"({"a":)" + objects + "}", &root));
  // Unbalanced, and deep: refused, not crashed.
  EXPECT_FALSE(r.Parse(std::string(200000, '['), &root));
}

TEST(JsonReader, LongTextThenShortOnes) {
  JsonReader r;
  JsonValue root, v;
  JsonObject obj;
  const size_t normal = r.capacity();
  // 32 MiB in one string, with an invalid byte so that the rewrite runs too.
  std::string big = R"({"s":")" + std::string(32 << 20, 'x') +
                    "\xFF"
                    R"("})";
  ASSERT_TRUE(r.Parse(big, &root));
  std::string_view s;
  ASSERT_TRUE(root.GetObject(&obj) && obj.Find("s", &v) && v.GetString(&s));
  // The single bad byte grows into the three bytes of U+FFFD.
  EXPECT_EQ(s.size(), (32u << 20) + 3);
  EXPECT_GE(r.capacity(), big.size());
  big = std::string();

  ASSERT_TRUE(r.Parse(R"({"s":"short"})", &root));
  ASSERT_TRUE(root.GetObject(&obj) && obj.Find("s", &v) && v.GetString(&s));
  EXPECT_EQ(s, "short");
  // Shrinking happens at the start of the next parse, which reserves the same minimum as the
  // constructor, so the capacities match exactly.
  EXPECT_EQ(r.capacity(), normal);
}

}  // namespace
}  // namespace quorvane
