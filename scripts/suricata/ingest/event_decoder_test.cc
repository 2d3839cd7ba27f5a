/*
 * Feeds event lines to EventDecoder and compares the resulting records, or the drops, with
 * expected values. Handwritten lines are built around one valid timestamp member and run through a
 * table that names one field per row, while sample files under LOADER_TEST_DATA are checked by
 * counts and line numbers. Most tests reuse one decoder and one record from line to line, so a
 * value left over from an earlier line would show up as a wrong field. Both decodeEventLine
 * overloads are covered, the one that copies the text and the one that takes the caller's buffer,
 * as are the two number conversions and the accounting of freed buffers.
 */
#include "ingest/event_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/utf8.h"

namespace quorvane {
namespace {

// A bare member without braces, so that Line can put it in front of others. A line without a
// readable timestamp is dropped whatever else it holds, so cases about other members need this one
// to get as far as their own subject.
constexpr char kTs[] = R"("timestamp":"2024-01-02T03:04:05.123456+0100")";

// A line with a valid timestamp first, then `members`.
std::string Line(const std::string& members = "") {
  // The comma is added only when members follow, because a trailing comma alone would get the line
  // dropped. The members are pasted in unchecked, which lets a case pass broken JSON such as an
  // unquoted name.
  return std::string("{") + kTs + (members.empty() ? "" : ",") + members + "}";
}

std::string Nested(int depth) {  // depth arrays around a 1
  return std::string(static_cast<size_t>(depth), '[') + "1" +
         std::string(static_cast<size_t>(depth), ']');
}

// A valid field holding the text null would read the same as a null field, so no row should use
// that word as a string value.
std::string Null(const NullString& s) { return s.Valid ? s.String : "null"; }
// The stored value is signed, so an id of 2^63 or more prints as a negative number: 2^63 itself
// reads -9223372036854775808.
std::string Null(const NullInt64& i) { return i.Valid ? std::to_string(i.Int64) : "null"; }

// One field of a decoded record as text, so that a table row can name it.
std::string Field(const EventDecoder& d, const SuricataLog& e, const std::string& field) {
  if (field == "Interface") return Null(e.Interface);
  if (field == "EventType") return Null(e.EventType);
  if (field == "SrcIP") return Null(e.SrcIP);
  if (field == "DestIP") return Null(e.DestIP);
  if (field == "Protocol") return Null(e.Protocol);
  if (field == "FlowID") return Null(e.FlowID);
  if (field == "SrcPort") return Null(e.SrcPort);
  if (field == "DestPort") return Null(e.DestPort);
  if (field == "SignatureID") return std::to_string(e.SignatureID);
  if (field == "alert") return d.alertData() != nullptr ? "object" : "none";
  // The offset is printed after the UTC time because the conversion to UTC loses it. For
  // 02:00:00+0530 the time becomes 20:30:00 of the day before, and the offset is 5 * 3600 + 30 *
  // 60 = 19800 seconds.
  if (field == "Timestamp") {
    return FormatUtc(e.Timestamp) + " " + std::to_string(e.Timestamp.offset_seconds);
  }
  // ADD_FAILURE does not leave the function, so a misspelt name in a row is reported under that
  // row's trace and the remaining rows still run.
  ADD_FAILURE() << "no field " << field;
  return "";
}

// One table row: a line and either the single field to look at or the fact that it is dropped. The
// line is a std::string rather than a C string because one row contains a NUL byte, which would
// end a C string early.
struct Case {
  const char* what;
  std::string line;
  const char* field;  // nullptr: the line is dropped
  // Compared with the text that Field returns; it has no effect in a row whose field is nullptr.
  std::string want;
};

// Number rows follow the path through double. The id 2^53+1 has no double of its own and arrives
// as 2^53; 2^64-1 rounds up to 2^64, falls out of range and becomes 2^63, which the signed field
// shows as -2^63. Port 70000 keeps its low 16 bits, 70000 - 65536 = 4464. The offset +2460 counts
// as 24 * 3600 + 60 * 60 = 90000 seconds.
std::vector<Case> Cases() {
  // U+FFFD written out as its three UTF-8 bytes. Rows repeat it once per bad byte, not once per
  // broken sequence, so E2 82 gives two of them.
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Builds an object with the timestamp as its only member, so the form of that text alone decides
  // between record and drop. The text is not escaped and must not contain quotes or backslashes.
  auto ts = [](const std::string& t) { return R"({"timestamp":")" + t + R"("})"; };
  // Some literals are split right after a byte such as \xFF because a hex escape in C++ runs on
  // over every hex digit that follows, and the letters b and A are hex digits. Joined up, the
  // escape would swallow the next character.
  return {
      // Not exactly one JSON object.
      {"empty", "", nullptr, ""},
      {"blanks", " \t ", nullptr, ""},
      {"top-level null", "null", nullptr, ""},
      {"top-level array", "[" + Line() + "]", nullptr, ""},
      {"top-level string", R"("x")", nullptr, ""},
      {"top-level number", "1", nullptr, ""},
      {"top-level true", "true", nullptr, ""},
      {"two objects", Line() + Line(), nullptr, ""},
      {"trailing text", Line() + " x", nullptr, ""},
      {"cut off", Line(R"("proto":"TC)"), nullptr, ""},
      {"no closing brace", Line().substr(0, Line().size() - 1), nullptr, ""},
      {"trailing comma", Line(R"("proto":"TCP",)"), nullptr, ""},
      {"unquoted name", Line(R"(proto:"TCP")"), nullptr, ""},
      {"single quotes", Line(R"('proto':'TCP')"), nullptr, ""},
      {"NaN", Line(R"("x":NaN)"), nullptr, ""},
      {"leading zero", Line(R"("x":01)"), nullptr, ""},
      {"bare minus", Line(R"("x":-)"), nullptr, ""},
      {"raw control byte", Line("\"x\":\"a\x01\""), nullptr, ""},
      {"unknown escape", Line(R"("x":"\q")"), nullptr, ""},
      {"short unicode escape", Line(R"("x":"\u12")"), nullptr, ""},
      {"byte order mark", "\xEF\xBB\xBF" + Line(), nullptr, ""},
      {"NUL after object", Line() + std::string(1, '\0'), nullptr, ""},
      {"1e999 in an unread member", Line(R"("x":{"y":[1e999]})"), nullptr, ""},
      {"-1e400", Line(R"("x":-1e400)"), nullptr, ""},
      {"infinity after an invalid byte", Line("\"x\":\"\xFF\",\"y\":1e999"), nullptr, ""},
      {"10,001 levels deep", Line(R"("x":)" + Nested(10000)), nullptr, ""},
      {"100,000 levels deep", Line(R"("x":)" + Nested(100000)), nullptr, ""},
      {"blank space around", " \t" + Line() + " \r\n", "Interface", "null"},
      {"1e-999 is zero", Line(R"("src_port":1e-999)"), "SrcPort", "null"},
      {"10,000 levels deep", Line(R"("x":)" + Nested(9999)), "Interface", "null"},

      // The timestamp member and its form.
      {"no timestamp", R"({"proto":"TCP"})", nullptr, ""},
      {"Timestamp spelt with capital T", R"({"Timestamp":"2024-01-02T03:04:05+0000"})", nullptr,
       ""},
      {"timestamp only inside another member", R"({"x":{"timestamp":"2024-01-02T03:04:05+0000"}})",
       nullptr, ""},
      {"timestamp a number", R"({"timestamp":1704164645})", nullptr, ""},
      {"timestamp null", R"({"timestamp":null})", nullptr, ""},
      {"offset +0000", ts("2024-01-02T03:04:05.123456+0000"), "Timestamp",
       "2024-01-02 03:04:05.123456 0"},
      {"offset -0500", ts("2024-01-02T03:04:05.123456-0500"), "Timestamp",
       "2024-01-02 08:04:05.123456 -18000"},
      {"offset +0530 crosses the day", ts("2024-01-01T02:00:00+0530"), "Timestamp",
       "2023-12-31 20:30:00 19800"},
      {"offset +2460 is the largest", ts("2024-01-02T03:04:05+2460"), "Timestamp",
       "2024-01-01 02:04:05 90000"},
      {"nine fraction digits", ts("2024-01-02T03:04:05.123456789+0000"), "Timestamp",
       "2024-01-02 03:04:05.123456789 0"},
      {"twelve digits: the last three cut off", ts("2024-01-02T03:04:05.123456789999+0000"),
       "Timestamp", "2024-01-02 03:04:05.123456789 0"},
      {"no fraction", ts("2024-01-02T03:04:05+0000"), "Timestamp", "2024-01-02 03:04:05 0"},
      {"comma fraction", ts("2024-01-02T03:04:05,5+0000"), "Timestamp", "2024-01-02 03:04:05.5 0"},
      {"one-digit hour", ts("2024-01-02T7:04:05+0000"), "Timestamp", "2024-01-02 07:04:05 0"},
      {"February 29 of a leap year", ts("2024-02-29T00:00:01+0000"), "Timestamp",
       "2024-02-29 00:00:01 0"},
      {"February 29 of 2000", ts("2000-02-29T00:00:01+0000"), "Timestamp", "2000-02-29 00:00:01 0"},
      {"before the epoch", ts("1969-12-31T16:00:00.000003-0800"), "Timestamp",
       "1970-01-01 00:00:00.000003 -28800"},
      {"Z", ts("2024-01-02T03:04:05.123456Z"), nullptr, ""},
      {"+00:00", ts("2024-01-02T03:04:05.123456+00:00"), nullptr, ""},
      {"no offset", ts("2024-01-02T03:04:05.123456"), nullptr, ""},
      {"blank for T", ts("2024-01-02 03:04:05+0000"), nullptr, ""},
      {"lower-case t", ts("2024-01-02t03:04:05+0000"), nullptr, ""},
      {"trailing text", ts("2024-01-02T03:04:05+0000 "), nullptr, ""},
      {"February 29 of 2023", ts("2023-02-29T00:00:00+0000"), nullptr, ""},
      {"February 29 of 1900", ts("1900-02-29T00:00:00+0000"), nullptr, ""},
      {"April 31", ts("2024-04-31T00:00:00+0000"), nullptr, ""},
      {"day 00", ts("2024-01-00T00:00:00+0000"), nullptr, ""},
      {"month 13", ts("2024-13-01T00:00:00+0000"), nullptr, ""},
      {"one-digit month", ts("2024-1-01T00:00:00+0000"), nullptr, ""},
      {"hour 24", ts("2024-01-02T24:00:00+0000"), nullptr, ""},
      {"three-digit hour", ts("2024-01-02T003:04:05+0000"), nullptr, ""},
      {"minute 60", ts("2024-01-02T03:60:05+0000"), nullptr, ""},
      {"second 60", ts("2024-01-02T23:59:60+0000"), nullptr, ""},
      {"one-digit second", ts("2024-01-02T03:04:5+0000"), nullptr, ""},
      {"point without digits", ts("2024-01-02T03:04:05.+0000"), nullptr, ""},
      {"three-digit year", ts("202-01-02T03:04:05+0000"), nullptr, ""},
      {"five-digit year", ts("20240-01-02T03:04:05+0000"), nullptr, ""},
      {"offset hour 25", ts("2024-01-02T03:04:05+2500"), nullptr, ""},
      {"offset minute 61", ts("2024-01-02T03:04:05+0061"), nullptr, ""},
      {"three-digit offset", ts("2024-01-02T03:04:05+000"), nullptr, ""},
      {"later timestamp counts", R"({"timestamp":"bad","timestamp":"2024-01-02T03:04:05+0000"})",
       "Timestamp", "2024-01-02 03:04:05 0"},
      {"later bad timestamp drops", R"({"timestamp":"2024-01-02T03:04:05+0000","timestamp":"bad"})",
       nullptr, ""},
      {"later timestamp of another type drops",
       R"({"timestamp":"2024-01-02T03:04:05+0000","timestamp":1})", nullptr, ""},

      // Strings: UTF-8 repair and escapes, seen through "in_iface".
      {"invalid UTF-8 in an unread member", Line("\"x\":\"\xC3\x28\xFF\""), "Interface", "null"},
      {"invalid UTF-8 in a member name", Line("\"in_iface\xFF\":\"eth0\""), "Interface", "null"},
      {"lone FF",
       Line("\"in_iface\":\"a\xFF"
            "b\""),
       "Interface", "a" + kFFFD + "b"},
      {"E2 82: two", Line("\"in_iface\":\"\xE2\x82\""), "Interface", kFFFD + kFFFD},
      {"ED A0 80: three", Line("\"in_iface\":\"\xED\xA0\x80\""), "Interface",
       kFFFD + kFFFD + kFFFD},
      {"F4 90 80 80: four", Line("\"in_iface\":\"\xF4\x90\x80\x80\""), "Interface",
       kFFFD + kFFFD + kFFFD + kFFFD},
      {"C0 AF: two", Line("\"in_iface\":\"\xC0\xAF\""), "Interface", kFFFD + kFFFD},
      {"E2 82 then ASCII",
       Line("\"in_iface\":\"\xE2\x82"
            "A\""),
       "Interface", kFFFD + kFFFD + "A"},
      {"well-formed multi-byte kept",
       Line("\"in_iface\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""), "Interface",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"lone high surrogate", Line(R"("in_iface":"a\uD800b")"), "Interface", "a" + kFFFD + "b"},
      {"lone low surrogate", Line(R"("in_iface":"\uDC00")"), "Interface", kFFFD},
      {"high surrogate before a non-surrogate", Line(R"("in_iface":"\uD800\u0041")"), "Interface",
       kFFFD + "A"},
      {"high surrogate at the end", Line(R"("in_iface":"\uDBFF")"), "Interface", kFFFD},
      {"lone high then a pair", Line(R"("in_iface":"\uD800\uD83D\uDE00")"), "Interface",
       kFFFD + "\xF0\x9F\x98\x80"},
      {"surrogate pair", Line(R"("in_iface":"\ud83d\ude00")"), "Interface", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", Line(R"("in_iface":"\\uD800")"), "Interface", R"(\uD800)"},
      {"lone surrogate and invalid UTF-8",
       Line("\"in_iface\":\"\\uDFFF\xFF\",\"x\":18446744073709551616"), "Interface", kFFFD + kFFFD},
      {"escapes resolved", Line(R"("in_iface":"a\"b\\c\/d\u00e9\n")"), "Interface",
       "a\"b\\c/d\xC3\xA9\n"},

      // Numbers.
      {"flow_id", Line(R"("flow_id":1234567890123456)"), "FlowID", "1234567890123456"},
      {"flow_id 0", Line(R"("flow_id":0)"), "FlowID", "null"},
      {"flow_id absent", Line(), "FlowID", "null"},
      {"flow_id null", Line(R"("flow_id":null)"), "FlowID", "null"},
      {"flow_id digits as string", Line(R"("flow_id":"123")"), "FlowID", "null"},
      {"flow_id 2^53+1", Line(R"("flow_id":9007199254740993)"), "FlowID", "9007199254740992"},
      {"flow_id -1", Line(R"("flow_id":-1)"), "FlowID", "-1"},
      {"flow_id 1.9", Line(R"("flow_id":1.9)"), "FlowID", "1"},
      {"flow_id 2^63 reads as negative", Line(R"("flow_id":9223372036854775808)"), "FlowID",
       "-9223372036854775808"},
      {"flow_id 2^64-1 arrives as 2^64", Line(R"("flow_id":18446744073709551615)"), "FlowID",
       "-9223372036854775808"},
      {"flow_id beyond 64 bits", Line(R"("flow_id":1234567890123456789012345)"), "FlowID",
       "-9223372036854775808"},
      {"flow_id -0", Line(R"("flow_id":-0)"), "FlowID", "null"},
      {"integer beyond 64 bits in an unread member",
       Line(R"("x":[-12345678901234567890123,18446744073709551616])"), "FlowID", "null"},
      {"src_port", Line(R"("src_port":443)"), "SrcPort", "443"},
      {"src_port 80.9", Line(R"("src_port":80.9)"), "SrcPort", "80"},
      {"src_port 65536", Line(R"("src_port":65536)"), "SrcPort", "null"},
      {"src_port -1", Line(R"("src_port":-1)"), "SrcPort", "65535"},
      {"src_port 70000", Line(R"("src_port":70000)"), "SrcPort", "4464"},
      {"src_port 0", Line(R"("src_port":0)"), "SrcPort", "null"},
      {"src_port as string", Line(R"("src_port":"80")"), "SrcPort", "null"},
      {"dest_port", Line(R"("dest_port":53)"), "DestPort", "53"},
      {"dest_port 2^31", Line(R"("dest_port":2147483648)"), "DestPort", "null"},
      {"dest_port beyond 64 bits", Line(R"("dest_port":18446744073709551616)"), "DestPort", "null"},

      // Texts.
      {"in_iface", Line(R"("in_iface":"eth0")"), "Interface", "eth0"},
      {"in_iface empty", Line(R"("in_iface":"")"), "Interface", "null"},
      {"event_type", Line(R"("event_type":"alert")"), "EventType", "alert"},
      {"event_type null", Line(R"("event_type":null)"), "EventType", "null"},
      {"src_ip", Line(R"("src_ip":"2001:db8::1")"), "SrcIP", "2001:db8::1"},
      {"dest_ip an array", Line(R"("dest_ip":["10.0.0.1"])"), "DestIP", "null"},
      {"proto", Line(R"("proto":"TCP")"), "Protocol", "TCP"},
      {"proto numeric", Line(R"("proto":6)"), "Protocol", "null"},
      {"names are case-sensitive", Line(R"("Proto":"TCP")"), "Protocol", "null"},
      {"later duplicate counts", Line(R"("proto":"TCP","proto":"UDP")"), "Protocol", "UDP"},
      {"later duplicate of another type counts", Line(R"("proto":"TCP","proto":17)"), "Protocol",
       "null"},

      // The alert member.
      {"signature_id", Line(R"("alert":{"signature_id":2001219})"), "SignatureID", "2001219"},
      {"alert object", Line(R"("alert":{"signature_id":2001219})"), "alert", "object"},
      {"signature_id -1", Line(R"("alert":{"signature_id":-1})"), "SignatureID",
       "18446744073709551615"},
      {"signature_id 0", Line(R"("alert":{"signature_id":0})"), "SignatureID", "0"},
      {"signature_id 2^64", Line(R"("alert":{"signature_id":18446744073709551616})"), "SignatureID",
       "9223372036854775808"},
      {"signature_id 2.5", Line(R"("alert":{"signature_id":2.5})"), "SignatureID", "2"},
      {"signature_id a string", Line(R"("alert":{"signature_id":"42"})"), "SignatureID", "0"},
      {"alert object without a numeric signature_id", Line(R"("alert":{"signature_id":"42"})"),
       "alert", "object"},
      {"alert a string", Line(R"("alert":"x")"), "alert", "none"},
      {"alert an array", Line(R"("alert":[{"signature_id":42}])"), "SignatureID", "0"},
      {"alert null", Line(R"("alert":null)"), "alert", "none"},
      {"signature_id at the top level", Line(R"("signature_id":42)"), "SignatureID", "0"},
      {"later signature_id counts", Line(R"("alert":{"signature_id":42,"signature_id":"x"})"),
       "SignatureID", "0"},
      {"later alert counts", Line(R"("alert":{"signature_id":42},"alert":"x")"), "alert", "none"},
  };
}

TEST(EventDecoder, LinesAndFields) {
  // Decoder and record are shared by all rows, so a row that expects null also fails if an earlier
  // row's value stays in the field.
  EventDecoder d;
  SuricataLog e;
  for (const Case& c : Cases()) {
    // The rows share the same assertion lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    const bool kept = d.decodeEventLine(c.line, 7, &e);
    // A drop must leave no alert either, since the decoder clears its alert flag before it parses.
    // The record itself is not looked at, because its contents mean nothing after a drop.
    if (c.field == nullptr) {
      EXPECT_FALSE(kept);
      EXPECT_EQ(d.alertData(), nullptr);
      continue;
    }
    // Stops the whole test, unlike the EXPECT checks around it: if a line that should decode is
    // dropped, reading the record would only compare leftovers.
    ASSERT_TRUE(kept);
    EXPECT_EQ(Field(d, e, c.field), c.want);
    // Byte for byte, also when repaired; what is not UTF-8 is the next
    // test's.
    if (IsUtf8(c.line)) EXPECT_EQ(e.RawJSON, c.line);
    // The source id is passed through unchanged; 7 differs from the 0 that a field left unset
    // might hold.
    EXPECT_EQ(e.Json_id, 7);
  }
}

// A line that is not UTF-8 keeps its record; its RawJSON has each byte
// that is not replaced by U+FFFD, the rest byte for byte, whichever way the
// line was read (a long one past the reader, or the line's own buffer).
TEST(EventDecoder, RawJsonOfLinesThatAreNotUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  // The line as fed in and the RawJSON expected from it. The two differ only where bytes are
  // replaced, and each replaced byte makes the text two bytes longer, since U+FFFD takes three.
  struct RawCase {
    const char* what;
    std::string line;
    std::string raw;
  };
  const RawCase cases[] = {
      {"lone FF in a read member",
       Line("\"in_iface\":\"a\xFF"
            "b\""),
       Line("\"in_iface\":\"a" + r + "b\"")},
      {"cut sequence E2 82: one per byte", Line("\"x\":\"\xE2\x82\""),
       Line("\"x\":\"" + r + r + "\"")},
      {"encoded surrogate", Line("\"x\":\"\xED\xA0\x80\""), Line("\"x\":\"" + r + r + r + "\"")},
      {"overlong C0 AF beside a valid e-acute", Line("\"x\":\"\xC0\xAF\xC3\xA9\""),
       Line("\"x\":\"" + r + r + "\xC3\xA9\"")},
      {"in a member name, at the end", Line("\"x\xF4\x90\x80\x80\":1,\"y\":\"\xC3\""),
       Line("\"x" + r + r + r + r + "\":1,\"y\":\"" + r + "\"")},
      {"a lone surrogate escape stays as written", Line(R"("x":"\uD800")"),
       Line(R"("x":"\uD800")")},
  };
  // The two thresholds select the two ways the decoder learns whether a line is UTF-8. With the
  // default these short lines go straight to the reader, which reports on the text it saw; with 0
  // each of them is longer than the threshold and goes through the reducer first, and the decoder
  // then checks RawJSON itself.
  for (size_t threshold : {EventDecoder::kLongLineBytes, size_t{0}}) {
    EventDecoder d;
    d.SetLongLineBytesForTesting(threshold);
    for (const RawCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (threshold == 0 ? " (long)" : ""));
      SuricataLog e;
      ASSERT_TRUE(d.decodeEventLine(c.line, 7, &e));
      EXPECT_EQ(e.RawJSON, c.raw);
      // The taking overload swaps the line's bytes into the record and empties the string, so it
      // gets a copy and the case stays usable for the second threshold.
      std::string taken = c.line;
      // Goes into the record just filled by the copying overload, so the repaired text already in
      // RawJSON is swapped out and must not reach the new result.
      ASSERT_TRUE(d.decodeEventLine(&taken, 7, &e));
      EXPECT_EQ(e.RawJSON, c.raw);
    }
  }
}

TEST(EventDecoder, WholeRecordAndReuse) {
  EventDecoder d;
  SuricataLog e;
  // Gives every field of the record a value that is neither null nor 0, so that the bare line
  // decoded last has something to clear in each of them.
  const std::string full =
      R"({"timestamp":"2017-01-30T16:12:27.008466+0100","flow_id":1800462501880023,"in_iface":"eth0",)"
      R"("event_type":"alert","src_ip":"10.0.0.1","src_port":51234,"dest_ip":"10.0.0.2","dest_port":80,)"
      R"("proto":"TCP","alert":{"signature_id":2001219,"signature":"ET SCAN"}})"
      "\r";  // a carriage return left by the follower stays in RawJSON
  ASSERT_TRUE(d.decodeEventLine(full, 3, &e));
  EXPECT_EQ(e.Json_id, 3);
  EXPECT_EQ(Null(e.Interface), "eth0");
  // 16:12:27 at +0100 is 15:12:27 in UTC, and the hour taken off is kept as the offset of 3600
  // seconds.
  EXPECT_EQ(FormatUtc(e.Timestamp), "2017-01-30 15:12:27.008466");
  EXPECT_EQ(e.Timestamp.offset_seconds, 3600);
  EXPECT_EQ(Null(e.FlowID), "1800462501880023");
  EXPECT_EQ(Null(e.EventType), "alert");
  EXPECT_EQ(Null(e.SrcIP), "10.0.0.1");
  EXPECT_EQ(Null(e.SrcPort), "51234");
  EXPECT_EQ(Null(e.DestIP), "10.0.0.2");
  EXPECT_EQ(Null(e.DestPort), "80");
  EXPECT_EQ(Null(e.Protocol), "TCP");
  EXPECT_EQ(e.SignatureID, 2001219u);
  EXPECT_EQ(e.RawJSON, full);
  // An ASSERT, because the pointer is dereferenced next. The alert object belongs to the decoder
  // and is valid only until the next decodeEventLine call, so it is read before another line is
  // decoded.
  ASSERT_NE(d.alertData(), nullptr);
  JsonValue sig;
  std::string_view s;
  ASSERT_TRUE(d.alertData()->Find("signature", &sig));
  ASSERT_TRUE(sig.GetString(&s));
  EXPECT_EQ(s, "ET SCAN");

  // -0 keeps its sign inside the alert object, where renderings need it.
  ASSERT_TRUE(
      d.decodeEventLine(Line(R"("alert":{"signature_id":1,"signature":-0},"flow_id":-0)"), 3, &e));
  // Asked for again after the new call. An alert object can make the decoder read the line a
  // second time to keep the sign of -0, and it then looks all members up afresh, so the object
  // seen here comes from that last lookup.
  ASSERT_NE(d.alertData(), nullptr);
  double x;
  ASSERT_TRUE(d.alertData()->Find("signature", &sig) && sig.GetNumber(&x));
  // -0.0 and 0.0 compare equal, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(x));
  EXPECT_EQ(e.SignatureID, 1u);
  // Outside the alert the sign does not matter: -0 passes the x >= 0 test, converts to 0, and a
  // flow id of 0 is stored as null.
  EXPECT_EQ(Null(e.FlowID), "null");

  // The same record decoded again from a bare line: nothing of the first
  // line survives.
  ASSERT_TRUE(d.decodeEventLine(Line(), 4, &e));
  // Joins the eight nullable fields into one comparison; a field that kept its old value appears
  // in the failure text in place of its null.
  EXPECT_EQ(Null(e.Interface) + Null(e.FlowID) + Null(e.EventType) + Null(e.SrcIP) +
                Null(e.SrcPort) + Null(e.DestIP) + Null(e.DestPort) + Null(e.Protocol),
            "nullnullnullnullnullnullnullnull");
  // SignatureID has no null state. It is set to 0 before the alert member is looked at, so a line
  // without an alert cannot keep the 2001219 or the 1 from before.
  EXPECT_EQ(e.SignatureID, 0u);
  EXPECT_EQ(d.alertData(), nullptr);
  EXPECT_EQ(e.RawJSON, Line());
}

TEST(NumberConversions, ToUint64) {
  const double inf = std::numeric_limits<double>::infinity();
  // 2^63 is both the answer for input out of range and the correct result for -2^63 and 2^63, so
  // those two inputs alone cannot show which branch was taken.
  const uint64_t k63 = uint64_t{1} << 63;
  // Negative input is cut toward zero first and then wrapped: -2.5 becomes -2, which is 2^64 - 2.
  // The rows near the bounds use neighbouring doubles, which lie 1024 apart just above -2^63 and
  // 2048 apart just below 2^64. NaN fails every comparison and so reaches the final return like
  // the values that are too large.
  struct {
    double x;
    uint64_t want;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.7, 0},
      {-0.7, 0},
      {-1, ~uint64_t{0}},
      {-2.5, ~uint64_t{0} - 1},
      {9007199254740992.0, 9007199254740992u},  // 2^53
      {9007199254740994.0, 9007199254740994u},
      {-9223372036854775808.0, k63},                    // -2^63, the lowest in range
      {-9223372036854777856.0, k63},                    // the next double below: out of range
      {-9223372036854774784.0, 9223372036854776832u},   // just above -2^63
      {9223372036854775808.0, k63},                     // 2^63
      {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
      {18446744073709551616.0, k63},                    // 2^64
      {1e300, k63},
      {inf, k63},
      {-inf, k63},
      {std::nan(""), k63},
  };
  for (const auto& c : cases) EXPECT_EQ(numberToUint64(c.x), c.want) << c.x;
}

TEST(NumberConversions, ToPort) {
  const double inf = std::numeric_limits<double>::infinity();
  // The range is tested before the cast, since converting a double that does not fit an int32_t is
  // undefined in C++. Inside the range the low 16 bits count: -1 gives 65535 and -65535 gives 1.
  // The fractional rows show that the cut comes first: -2147483648.9 still lies above -2^31 - 1
  // and is therefore in range.
  struct {
    double x;
    uint16_t want;
  } cases[] = {
      {443.9, 443},
      {-0.7, 0},
      {0.7, 0},
      {1, 1},
      {65535, 65535},
      {65536, 0},
      {70000, 4464},
      {-1, 65535},
      {-65535, 1},
      {2147483647.0, 65535},  // 2^31 - 1
      {2147483647.9, 65535},
      {2147483648.0, 0},  // 2^31: out of range, not its low bits (0 too)
      {2147483649.0, 0},  // low bits would give 1
      {-2147483647.0, 1},
      {-2147483648.0, 0},  // -2^31: in range, low bits 0
      {-2147483648.9, 0},  // cut off to -2^31
      {-2147483649.0, 0},  // out of range; low bits would give 65535
      {1e300, 0},
      {inf, 0},
      {-inf, 0},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(numberToPort(c.x), c.want) << c.x;
}

// The lines of a file, split at line feeds; a last line without one counts.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they are in the file, so a carriage return stays part of its
  // line and RawJSON can be compared byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  std::vector<std::string> lines;
  size_t start = 0;
  // A line feed at the very end adds no empty line, but an empty line in between is kept:
  // "a\n\nb\n" gives a, an empty line and b. The expected line numbers further down count those
  // empty lines. An empty or unreadable file gives no lines.
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    lines.push_back(data.substr(start, nl - start));
    // After a last line without a line feed this is one past the end of the data, which also ends
    // the loop.
    start = nl + 1;
  }
  return lines;
}

// Takes only the .json files directly in the folder, without descending. A missing folder throws,
// so it cannot pass for a folder without samples.
std::vector<std::filesystem::path> Files(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& f :
       std::filesystem::directory_iterator(std::string(LOADER_TEST_DATA) + "/eve/" + folder)) {
    if (f.path().extension() == ".json") files.push_back(f.path());
  }
  // Directory order is unspecified. Sorting fixes the order in which lines meet the reused slots,
  // and the order of the dropped list that is compared as a whole.
  std::sort(files.begin(), files.end());
  return files;
}

// Each line decoded from a copy and by taking its buffer, as the receive
// loop does, with the slots of a batch reused: the same records.
TEST(EventDecoder, RealSamples) {
  // Two decoders, so that the tree and alert of one way of decoding are not overwritten by the
  // other before both are compared.
  EventDecoder copying, taking;
  std::vector<SuricataLog> copies(64), taken(64);  // reused slot by slot
  std::string held;                                // the follower's line buffer
  size_t lines = 0, decoded = 0, alerts = 0;
  std::vector<std::string> dropped;
  for (const auto& path : Files("real")) {
    size_t n = 0;
    for (const std::string& line : ReadLines(path)) {
      SuricataLog& e = copies[lines % copies.size()];
      // Only this line advances the counter, so both references use the same slot number. The
      // modulo brings slot 0 back for the line with index 64, from then on decoding into records
      // that already hold an older line.
      SuricataLog& t = taken[lines++ % taken.size()];
      ++n;
      // Writes into whatever buffer the previous taking call left in the string, which is how
      // buffers travel between the line and the slots.
      held.assign(line);
      const bool took = taking.decodeEventLine(&held, 1, &t);
      ASSERT_TRUE(held.empty());
      // Both overloads must agree on keeping or dropping a line, not only on the fields of the
      // kept ones.
      ASSERT_EQ(copying.decodeEventLine(line, 1, &e), took);
      if (!took) {
        // Names a dropped line by file and by its number within that file, counted from 1.
        dropped.push_back(path.filename().string() + ":" + std::to_string(n));
        continue;
      }
      ++decoded;
      ASSERT_EQ(e.RawJSON, line);
      ASSERT_EQ(t.RawJSON, line);
      ASSERT_EQ(FormatUtc(t.Timestamp) + Null(t.Interface) + Null(t.FlowID) + Null(t.EventType) +
                    Null(t.SrcIP) + Null(t.SrcPort) + Null(t.DestIP) + Null(t.DestPort) +
                    Null(t.Protocol) + std::to_string(t.SignatureID),
                FormatUtc(e.Timestamp) + Null(e.Interface) + Null(e.FlowID) + Null(e.EventType) +
                    Null(e.SrcIP) + Null(e.SrcPort) + Null(e.DestIP) + Null(e.DestPort) +
                    Null(e.Protocol) + std::to_string(e.SignatureID));
      // A nonzero id can only come from an alert object, so both decoders must offer one. Alerts
      // whose id is missing or 0 are not counted here.
      if (e.SignatureID != 0) {
        ASSERT_NE(copying.alertData(), nullptr);
        ASSERT_NE(taking.alertData(), nullptr);
        ++alerts;
      }
    }
  }
  // These totals belong to the sample folder as it stands: adding or removing a file changes them.
  // The 11072 lines less the two named below give the 11070 decoded.
  EXPECT_EQ(lines, 11072u);
  EXPECT_EQ(decoded, 11070u);
  EXPECT_EQ(alerts, 2821u);
  EXPECT_EQ(dropped, (std::vector<std::string>{"fork-haolipeng-6.0.10-eve.json:19",
                                               "fork-haolipeng-6.0.10-eve.json:43"}));
}

// Taking lines trades buffers between the follower's line and the slot; a
// buffer far larger than what a short line needs stays with neither, so
// that neither the slots nor the follower keep a burst's room.
TEST(EventDecoder, TakenLinesLeaveNoBigBufferBehind) {
  EventDecoder d;
  SuricataLog slot;
  // The padding alone is 2 MiB, above the 1 MiB of kLongLineBytes, so this line also takes the
  // route through the reducer.
  std::string line = Line(R"("pad":")" + std::string(2 << 20, 'p') + R"(")");
  ASSERT_TRUE(d.decodeEventLine(&line, 1, &slot));
  EXPECT_GT(slot.RawJSON.size(), 2u << 20);

  // The slot's big buffer is not handed back for the next line.
  line = Line();
  // The call swaps buffers, so the slot's 2 MiB buffer lands in the caller's string. The decoder
  // sizes that string by the need of the line just taken, which is short, and so lets the big
  // buffer go.
  ASSERT_TRUE(d.decodeEventLine(&line, 1, &slot));
  EXPECT_EQ(slot.RawJSON, Line());
  EXPECT_LT(line.capacity(), 64u << 10);

  // A short line read into a big buffer is moved into one that fits.
  line.reserve(512 << 10);
  line = Line(R"("n":1)");
  ASSERT_TRUE(d.decodeEventLine(&line, 1, &slot));
  EXPECT_EQ(slot.RawJSON, Line(R"("n":1)"));
  EXPECT_LT(slot.RawJSON.capacity(), 64u << 10);
  EXPECT_LT(line.capacity(), 64u << 10);
}

// The decoder only counts what it gave back; the receive loop trims.
TEST(EventDecoder, HeapTrimFallsDueOnceEnoughWasGivenBack) {
  EventDecoder d;
  SuricataLog slot;
  // A new decoder has counted nothing, which is below the 16 MiB at which a trim falls due.
  EXPECT_FALSE(d.TakeHeapTrimDue());
  const std::string long_line = Line(R"("pad":")" + std::string(4 << 20, 'p') + R"(")");
  int rounds = 0;
  // Asking resets the count only when the answer is true, so the calls that answer false let the
  // sum grow from round to round. If a round counted just the one long buffer of a little over 4
  // MiB, the fourth would pass 16 MiB.
  while (!d.TakeHeapTrimDue()) {
    // The counter is raised inside the assertion, which also ends the loop if the count never
    // reaches the mark.
    ASSERT_LT(++rounds, 10) << "16 MiB given back, and no trim due";
    // A fresh copy each round, because the call takes the bytes out of the string.
    std::string line = long_line;
    ASSERT_TRUE(d.decodeEventLine(&line, 1, &slot));
    line = Line();  // gives back the slot's long buffer
    ASSERT_TRUE(d.decodeEventLine(&line, 1, &slot));
  }
  // A single long line must not be enough. The bounds are loose, 2 to 9 rounds, because the exact
  // count depends on the capacities that the strings happen to get.
  EXPECT_GE(rounds, 2);
  EXPECT_FALSE(d.TakeHeapTrimDue());  // counted again from 0
}

TEST(EventDecoder, CorruptedAndEditedSamples) {
  EventDecoder d;
  SuricataLog e;
  // Keyed by file name without the folder, so a name used in both folders would have its results
  // merged.
  std::map<std::string, std::set<size_t>> dropped;
  std::map<std::string, size_t> decoded;
  for (const std::string folder : {"corrupted", "edited"}) {
    for (const auto& path : Files(folder)) {
      size_t n = 0;
      for (const std::string& line : ReadLines(path)) {
        ++n;
        if (d.decodeEventLine(line, 1, &e)) {
          // The map starts a new name at 0, so no entry has to be set up first.
          ++decoded[path.filename().string()];
        } else {
          dropped[path.filename().string()].insert(n);
        }
      }
    }
  }
  // The broken lines (garbage, empty, cut off, a doubly quoted timestamp)
  // are dropped; the sound ones around them decode.
  EXPECT_EQ(dropped["fever-jsonparse_eve_broken1.json"], (std::set<size_t>{2}));
  EXPECT_EQ(decoded["fever-jsonparse_eve_broken1.json"], 2u);
  // Eight dropped lines here and 43 decoded ones below account for 51 lines. The run from 32 to 36
  // shows that decoding recovers after several drops in a row.
  EXPECT_EQ(dropped["surevego-eve_broken.json"], (std::set<size_t>{1, 3, 32, 33, 34, 35, 36, 48}));
  EXPECT_EQ(decoded["surevego-eve_broken.json"], 43u);
  EXPECT_EQ(
      dropped["fever-jsonparse_eve.json"].size() + dropped["fever-jsonparse_eve_nulls.json"].size(),
      0u);
  // Looking up a name that was never seen also gives an empty set, so zero drops would hold even
  // if the two files had not been read. The four decoded lines show that they were.
  EXPECT_EQ(decoded["fever-jsonparse_eve.json"] + decoded["fever-jsonparse_eve_nulls.json"], 4u);
}

}  // namespace
}  // namespace quorvane
