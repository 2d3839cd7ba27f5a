// Fuzzes event line decoding and the alert renderings: any input either is
// dropped or gives a record whose RawJSON is the input (with U+FFFD for
// what is not UTF-8), whose texts are
// well-formed UTF-8 and whose ports and ids keep their invariants; the same
// input decodes the same way after another line (nothing leaks from one
// line into the next); the renderings of an alert object are well-formed
// UTF-8 too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alerts/alert_table.h"
#include "alerts/value_render.h"
#include "ingest/event_decoder.h"

namespace {

using quorvane::SuricataLog;

bool WellFormedUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (p < end) {
    const unsigned char c = *p;
    const size_t left = static_cast<size_t>(end - p);
    if (c < 0x80) {
      p += 1;
    } else if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(p[1])) {
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(p[1]) && cont(p[2]) &&
               (c != 0xE0 || p[1] >= 0xA0) && (c != 0xED || p[1] <= 0x9F)) {
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(p[1]) && cont(p[2]) && cont(p[3]) &&
               (c != 0xF0 || p[1] >= 0x90) && (c != 0xF4 || p[1] <= 0x8F)) {
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckText(const quorvane::NullString& s) {
  Check(s.Valid == !s.String.empty());
  Check(WellFormedUtf8(s.String));
}

void CheckPort(const quorvane::NullInt64& p) {
  Check(p.Valid ? p.Int64 >= 1 && p.Int64 <= 65535 : p.Int64 == 0);
}

constexpr char kOtherLine[] =
    R"({"timestamp":"2024-01-02T03:04:05.123456+0100","flow_id":-1,"in_iface":"other","event_type":"alert",)"
    R"("src_ip":"10.0.0.9","src_port":9,"dest_ip":"10.0.0.8","dest_port":8,"proto":"UDP",)"
    R"("alert":{"signature_id":99,"signature":"other","category":"other"}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorvane::EventDecoder decoder;
  static SuricataLog first, other, again;
  static quorvane::AlertTable table;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool kept = decoder.decodeEventLine(text, 1, &first);
  if (!kept) {
    Check(decoder.alertData() == nullptr);
  } else {
    Check(WellFormedUtf8(first.RawJSON) && (first.RawJSON == text || !WellFormedUtf8(text)));
    Check(first.Json_id == 1);
    CheckText(first.Interface);
    CheckText(first.EventType);
    CheckText(first.SrcIP);
    CheckText(first.DestIP);
    CheckText(first.Protocol);
    CheckPort(first.SrcPort);
    CheckPort(first.DestPort);
    Check(first.FlowID.Valid == (first.FlowID.Int64 != 0));
    Check(first.Timestamp.nanos >= 0 && first.Timestamp.nanos <= 999999999);
    Check(first.SignatureID == 0 || decoder.alertData() != nullptr);
    if (const quorvane::JsonObject* alert = decoder.alertData()) {
      Check(WellFormedUtf8(quorvane::RenderMember(*alert, "signature")));
      Check(WellFormedUtf8(quorvane::RenderMember(*alert, "category")));
      quorvane::recordAlert(&table, first.SignatureID, *alert, first.Timestamp);
      if (quorvane::PendingSignatures(&table) > 1000) {
        quorvane::MutexLock lock(&table.alertsMu);
        table.alerts.clear();
      }
    }
  }

  Check(decoder.decodeEventLine(kOtherLine, 1, &other));
  Check(decoder.decodeEventLine(text, 1, &again) == kept);
  if (kept) Check(first == again);
  return 0;
}
