#include "ingest/event_decoder.h"


#include "ingest/eve_timestamp.h"

namespace quorvane {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// A std::string that once held a very long line keeps its buffer; let the
// record give it back once the lines are short again.
constexpr size_t kReleaseAbove = 4 * 1024 * 1024;

void SetText(const JsonValue* value, NullString* field) {
  std::string_view s;
  if (value != nullptr && value->GetString(&s) && !s.empty()) {
    field->String.assign(s);
    field->Valid = true;
  } else {
    field->String.clear();
    field->Valid = false;
  }
}

void SetPort(const JsonValue* value, NullInt64* field) {
  double x;
  const uint16_t port = value != nullptr && value->GetNumber(&x) ? numberToPort(x) : 0;
  field->Int64 = port;
  field->Valid = port != 0;
}

// The top-level members that a record is built from. Each slot points at
// the last member of its name, so a later duplicate wins.
struct Members {
  JsonValue values[10];
  const JsonValue* slot[10] = {};

  enum { kTimestamp, kFlowID, kSrcPort, kDestPort, kInIface, kEventType, kSrcIP, kDestIP, kProto, kAlert };

  void Take(int which, const JsonValue& v) {
    values[which] = v;
    slot[which] = &values[which];
  }

  void Collect(const JsonObject& root) {
    for (JsonObject::Member m : root) {
      const std::string_view n = m.name;
      // Dispatch on the length first: one compare per member, mostly.
      switch (n.size()) {
        case 5:
          if (n == "alert") Take(kAlert, m.value);
          if (n == "proto") Take(kProto, m.value);
          break;
        case 6:
          if (n == "src_ip") Take(kSrcIP, m.value);
          break;
        case 7:
          if (n == "flow_id") Take(kFlowID, m.value);
          if (n == "dest_ip") Take(kDestIP, m.value);
          break;
        case 8:
          if (n == "src_port") Take(kSrcPort, m.value);
          if (n == "in_iface") Take(kInIface, m.value);
          break;
        case 9:
          if (n == "timestamp") Take(kTimestamp, m.value);
          if (n == "dest_port") Take(kDestPort, m.value);
          break;
        case 10:
          if (n == "event_type") Take(kEventType, m.value);
          break;
        default:
          break;
      }
    }
  }
};

}  // namespace

uint64_t numberToUint64(double x) {
  // Each cast below sees a value whose truncation fits its target type.
  if (x >= 0 && x < kTwo64) return static_cast<uint64_t>(x);
  if (x < 0 && x >= -kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(x));
  return uint64_t{1} << 63;  // out of range, or NaN
}

uint16_t numberToPort(double x) {
  // The truncation of x lies in [-2^31, 2^31 - 1] exactly when
  // -2^31 - 1 < x < 2^31.
  if (!(x > -2147483649.0 && x < 2147483648.0)) return 0;
  return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(x)));
}

bool EventDecoder::decodeEventLine(std::string_view text, int64_t sourceID, SuricataLog* entry) {
  has_alert_ = false;

  // The record's own copy of the line doubles as the parser's padded input.
  std::string& raw = entry->RawJSON;
  if (raw.capacity() > kReleaseAbove && raw.capacity() / 2 > text.size() + kJsonPadding) std::string().swap(raw);
  raw.reserve(text.size() + kJsonPadding);
  raw.assign(text);

  JsonValue root_value;
  JsonObject root;
  if (!reader_.ParsePadded(raw.data(), raw.size(), &root_value) || !root_value.GetObject(&root)) return false;

  Members m;
  m.Collect(root);

  std::string_view ts;
  if (m.slot[Members::kTimestamp] == nullptr || !m.slot[Members::kTimestamp]->GetString(&ts) ||
      !ParseEveTimestamp(ts, &entry->Timestamp)) {
    return false;
  }

  entry->Json_id = sourceID;
  SetText(m.slot[Members::kInIface], &entry->Interface);
  double x;
  const int64_t flow = m.slot[Members::kFlowID] != nullptr && m.slot[Members::kFlowID]->GetNumber(&x)
                           ? static_cast<int64_t>(numberToUint64(x))
                           : 0;
  entry->FlowID.Int64 = flow;
  entry->FlowID.Valid = flow != 0;
  SetText(m.slot[Members::kEventType], &entry->EventType);
  SetText(m.slot[Members::kSrcIP], &entry->SrcIP);
  SetPort(m.slot[Members::kSrcPort], &entry->SrcPort);
  SetText(m.slot[Members::kDestIP], &entry->DestIP);
  SetPort(m.slot[Members::kDestPort], &entry->DestPort);
  SetText(m.slot[Members::kProto], &entry->Protocol);

  entry->SignatureID = 0;
  if (m.slot[Members::kAlert] != nullptr && m.slot[Members::kAlert]->GetObject(&alert_)) {
    has_alert_ = true;
    JsonValue sid;
    if (alert_.Find("signature_id", &sid) && sid.GetNumber(&x)) entry->SignatureID = numberToUint64(x);
  }
  return true;
}

}  // namespace quorvane
