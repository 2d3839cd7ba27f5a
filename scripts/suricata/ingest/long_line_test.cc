/*
 * Holds the reduced path to the plain one: two decoders get the same lines, and their verdicts,
 * record fields and alert objects must agree. Alerts are compared as text, which Alert and Dump
 * build from the parsed values. Fixed expectations follow, since agreement alone would also hold
 * if both refused everything. A second test crosses the real length threshold instead of lowering
 * it.
 */
#include "ingest/long_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ingest/event_decoder.h"
#include "json/json_reader.h"

namespace quorvane {
namespace {

// A value written out with its types, -0 and the order of members kept.
void Dump(const JsonValue& v, std::string* out) {
  double x;
  std::string_view s;
  bool b;
  JsonArray arr;
  JsonObject obj;
  // Each getter fails on a value of another type, so the chain finds the type by trying, and what
  // no getter takes is written as null. 17 significant digits tell any two different doubles
  // apart.
  if (v.GetNumber(&x)) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);  // -0 as "-0"
    out->append(buf);
  } else if (v.GetString(&s)) {
    out->append("\"").append(s).append("\"");
  } else if (v.GetBool(&b)) {
    out->append(b ? "true" : "false");
  } else if (v.GetArray(&arr)) {
    out->append("[");
    // The space follows each element, the last one too, so [1,2] comes out as "[1 2 ]"; the
    // expected strings below rely on it.
    for (JsonValue e : arr) Dump(e, out), out->append(" ");
    out->append("]");
  } else if (v.GetObject(&obj)) {
    out->append("{");
    for (JsonObject::Member m : obj)
      out->append(m.name).append(":"), Dump(m.value, out), out->append(" ");
    out->append("}");
  } else {
    out->append("null");
  }
}

std::string Alert(const EventDecoder& d) {
  // This is the alert of the line the decoder took last, so call it before the next
  // decodeEventLine on the same decoder.
  const JsonObject* alert = d.alertData();
  if (alert == nullptr) return "none";
  std::string out;
  for (JsonObject::Member m : *alert) {
    out.append(m.name).append("=");
    Dump(m.value, &out);
    out.append(";");
  }
  return out;
}

// Event lines through the plain decoder and through the reduced text give
// the same record and alert, duplicates, escaped names and -0 included.
TEST(LongLine, ReducedTextDecodesToTheSameRecord) {
  const std::string ts = R"("timestamp":"2024-01-02T03:04:05.123456+0100")";
  const std::vector<std::string> lines = {
      "{" + ts +
          R"(,"flow_id":12,"src_port":1,"dest_port":2,"in_iface":"eth0","event_type":"alert",)"
          R"("src_ip":"10.0.0.1","dest_ip":"10.0.0.2","proto":"TCP","pad":[0,0,0],)"
          R"("alert":{"signature_id":5,"signature":"s","category":-0,"x":[-0,{"y":-0.0}]}})",
      "{" + ts + R"(,"proto":"A","proto":"B","alert":{"signature_id":1},"alert":"not an object"})",
      "{" + ts + R"(,"alert":"x","pad":{"alert":{"signature_id":1}},"alert":{"signature_id":2}})",
      R"({"tim\u0065stamp":"bad",)" + ts + R"(,"src\u005fip":"1.2.3.4","dest\u005Fport":80})",
      "{" + ts + ", \"src_port\" : 443 ,\"pad\":\"\\uD800\xff\", \"dest_ip\" : \"a\\uDC00b\" }",
      R"({"pad":[1,2],)" + ts +
          R"(,"flow_id":-0,"alert":{"signature_id":-0,"signature":"\u00e9"}})",
      R"({"timestamp":"2024-01-02T03:04:05+0100","timestamp":"late"})",
      R"({"timestamp":"2024-01-02T03:04:05+0100","pad":1e999})",
      R"({"timestamp":"2024-01-02T03:04:05+0100","pad":123456789012345678901234567890})",
      R"({"timestamp":"2024-01-02T03:04:05+0100"})",
      R"({"timestamp":"2024-01-02T03:04:05+0100",})",
      "[" + ts + "]",
  };
  EventDecoder plain;
  EventDecoder reduced;
  // A threshold of 0 sends even these short lines through the reducer.
  reduced.SetLongLineBytesForTesting(0);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    SuricataLog a, b;
    const bool kept = plain.decodeEventLine(line, 3, &a);
    // The verdicts must match before anything else is compared; a refused line leaves no record
    // worth comparing.
    ASSERT_EQ(reduced.decodeEventLine(line, 3, &b), kept);
    if (!kept) continue;
    EXPECT_EQ(b.RawJSON, a.RawJSON);
    EXPECT_EQ(a.Timestamp, b.Timestamp);
    EXPECT_EQ(a.FlowID.Int64, b.FlowID.Int64);
    EXPECT_EQ(a.SrcPort.Int64, b.SrcPort.Int64);
    EXPECT_EQ(a.DestPort.Int64, b.DestPort.Int64);
    EXPECT_EQ(a.SrcIP.String, b.SrcIP.String);
    EXPECT_EQ(a.DestIP.String, b.DestIP.String);
    EXPECT_EQ(a.Protocol.String, b.Protocol.String);
    EXPECT_EQ(a.Interface.String, b.Interface.String);
    EXPECT_EQ(a.EventType.String, b.EventType.String);
    EXPECT_EQ(a.SignatureID, b.SignatureID);
    EXPECT_EQ(Alert(plain), Alert(reduced));
  }
  // The expected verdicts, so that both decoders cannot agree by failing.
  SuricataLog r;
  EXPECT_TRUE(reduced.decodeEventLine(lines[0], 3, &r));
  // -0 keeps its sign at the top of the alert and inside the nested array, where it was written as
  // -0.0.
  EXPECT_EQ(Alert(reduced), "signature_id=5;signature=\"s\";category=-0;x=[-0 {y:-0 } ];");
  EXPECT_TRUE(reduced.decodeEventLine(lines[2], 3, &r));
  // The "alert" inside "pad" is not a top-level member, and of the two that are, the later one
  // counts: 2, not 1.
  EXPECT_EQ(r.SignatureID, 2u);
  EXPECT_TRUE(reduced.decodeEventLine(lines[3], 3, &r));
  EXPECT_EQ(r.SrcIP.String, "1.2.3.4");
  EXPECT_EQ(r.DestPort.Int64, 80);
  // The later timestamp, "late", replaces the valid one, and the line is refused for it.
  EXPECT_FALSE(reduced.decodeEventLine(lines[6], 3, &r));
  // 1e999 is too large for a double. It stands in "pad", which the reduced text leaves out, so
  // only the check of the whole line can refuse it.
  EXPECT_FALSE(reduced.decodeEventLine(lines[7], 3, &r));
  // Thirty digits overflow a 64-bit integer but not a double, so this line is kept.
  EXPECT_TRUE(reduced.decodeEventLine(lines[8], 3, &r));
}

// A line past the threshold is decoded from its reduced text: a dense array
// elsewhere in it never reaches the reader.
TEST(LongLine, LongDenseLineIsStored) {
  std::string line = R"({"timestamp":"2024-01-02T03:04:05+0100","event_type":"flow","pad":[0)";
  while (line.size() < 2 * EventDecoder::kLongLineBytes) line += ",0";
  line += R"(],"src_port":7})";
  EventDecoder decoder;
  SuricataLog r;
  ASSERT_TRUE(decoder.decodeEventLine(line, 1, &r));
  // The record keeps the line as it came, not the reduced text it was decoded from.
  EXPECT_EQ(r.RawJSON, line);
  EXPECT_EQ(r.EventType.String, "flow");
  EXPECT_EQ(r.SrcPort.Int64, 7);
  // Puts a comma before the closing brace, giving "7,}": a long line must still be refused for an
  // error outside the members' own text.
  line.insert(line.size() - 1, ",");
  EXPECT_FALSE(decoder.decodeEventLine(line, 1, &r));
}

}  // namespace
}  // namespace quorvane
