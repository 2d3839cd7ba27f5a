#include "ingest/event_decoder.h"

#include <cstring>

#include "ingest/eve_timestamp.h"
#include "json/utf8.h"
#include "util/buffer_size.h"
#include "util/metrics.h"

namespace quorvane {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Buffers of a few MiB come from the heap, where freed pages stay resident
// until it is trimmed: once the slots have given back this much, the
// receive loop has it trimmed.
constexpr size_t kTrimAfter = 16 << 20;

void SetPort(const JsonValue* value, NullInt64* field) {
  double x;
  const uint16_t port = value != nullptr && value->GetNumber(&x) ? numberToPort(x) : 0;
  field->Int64 = port;
  field->Valid = port != 0;
}

// Compares a member name with a literal of the same length, which the
// caller has checked; a fixed-length compare that the compiler inlines.
template <size_t N>
bool Is(std::string_view name, const char (&literal)[N]) {
  return std::memcmp(name.data(), literal, N - 1) == 0;
}

// The top-level members that a record is built from: the last member of
// each name, so that a later duplicate wins.
struct Members {
  enum {
    kTimestamp,
    kFlowID,
    kSrcPort,
    kDestPort,
    kInIface,
    kEventType,
    kSrcIP,
    kDestIP,
    kProto,
    kAlert,
    kCount
  };

  JsonValue values[kCount];
  bool present[kCount] = {};

  const JsonValue* Get(int which) const { return present[which] ? &values[which] : nullptr; }

  void Take(int which, const JsonValue& v) {
    values[which] = v;
    present[which] = true;
  }

  void Collect(const JsonObject& root) {
    for (JsonObject::Member m : root) {
      const std::string_view n = m.name;
      // Dispatch on the length first: one compare per member, mostly.
      switch (n.size()) {
        case 5:
          if (Is(n, "alert")) {
            Take(kAlert, m.value);
          } else if (Is(n, "proto")) {
            Take(kProto, m.value);
          }
          break;
        case 6:
          if (Is(n, "src_ip")) Take(kSrcIP, m.value);
          break;
        case 7:
          if (Is(n, "flow_id")) {
            Take(kFlowID, m.value);
          } else if (Is(n, "dest_ip")) {
            Take(kDestIP, m.value);
          }
          break;
        case 8:
          if (Is(n, "src_port")) {
            Take(kSrcPort, m.value);
          } else if (Is(n, "in_iface")) {
            Take(kInIface, m.value);
          }
          break;
        case 9:
          if (Is(n, "timestamp")) {
            Take(kTimestamp, m.value);
          } else if (Is(n, "dest_port")) {
            Take(kDestPort, m.value);
          }
          break;
        case 10:
          if (Is(n, "event_type")) Take(kEventType, m.value);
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

void EventDecoder::SetText(const JsonValue* value, NullString* field) {
  std::string_view s;
  if (value != nullptr && value->GetString(&s) && !s.empty()) {
    GaveBack(ReleaseOutgrown(&field->String, s.size()));
    field->String.assign(s);
    field->Valid = true;
  } else {
    GaveBack(ReleaseOutgrown(&field->String, 0));
    field->String.clear();
    field->Valid = false;
  }
}

bool EventDecoder::TakeHeapTrimDue() {
  if (given_back_ < kTrimAfter) return false;
  given_back_ = 0;
  return true;
}

bool EventDecoder::decodeEventLine(std::string_view text, int64_t sourceID, SuricataLog* entry) {
  // The record's own copy of the line doubles as the parser's padded input.
  std::string& raw = entry->RawJSON;
  GaveBack(ReleaseOutgrown(&raw, text.size() + kJsonPadding));
  raw.reserve(text.size() + kJsonPadding);
  raw.assign(text);
  return DecodeRawJson(sourceID, entry);
}

bool EventDecoder::decodeEventLine(std::string* line, int64_t sourceID, SuricataLog* entry) {
  std::string& raw = entry->RawJSON;
  raw.swap(*line);
  line->clear();
  // What the record held is kept for the next line if that is likely to
  // need it.
  const size_t need = raw.size() + kJsonPadding;
  GaveBack(ReleaseOutgrown(line, need));
  GaveBack(FitKeepingText(&raw, need));
  if (DecodeRawJson(sourceID, entry)) return true;
  Metrics::Get().lines_dropped.Add();
  return false;
}

bool EventDecoder::DecodeRawJson(int64_t sourceID, SuricataLog* entry) {
  has_alert_ = false;
  const std::string& raw = entry->RawJSON;
  JsonValue root_value;
  JsonObject root;
  std::string_view json = raw;
  // The parser's tree of a long line can take 15 times the line: let it
  // see only the members a record is built from.
  if (raw.size() > long_line_threshold_ && !long_line_.Reduce(raw, &json)) return false;
  if (!reader_.ParsePadded(json.data(), json.size(), &root_value) || !root_value.GetObject(&root))
    return false;

  Members m;
  m.Collect(root);
  std::string_view ts;
  const JsonValue* timestamp = m.Get(Members::kTimestamp);
  if (timestamp == nullptr || !timestamp->GetString(&ts) ||
      !ParseEveTimestamp(ts, &entry->Timestamp)) {
    return false;
  }

  JsonObject alert;
  if (m.Get(Members::kAlert) != nullptr && m.Get(Members::kAlert)->GetObject(&alert) &&
      reader_.RereadNegativeZeros(&root_value)) {
    // Only the alert object reaches a rendering, where -0 must keep its
    // sign; the tree was decoded again, so look everything up again.
    root_value.GetObject(&root);
    m = Members();
    m.Collect(root);
  }

  entry->Json_id = sourceID;
  SetText(m.Get(Members::kInIface), &entry->Interface);
  double x;
  const int64_t flow = m.Get(Members::kFlowID) != nullptr && m.Get(Members::kFlowID)->GetNumber(&x)
                           ? static_cast<int64_t>(numberToUint64(x))
                           : 0;
  entry->FlowID.Int64 = flow;
  entry->FlowID.Valid = flow != 0;
  SetText(m.Get(Members::kEventType), &entry->EventType);
  SetText(m.Get(Members::kSrcIP), &entry->SrcIP);
  SetPort(m.Get(Members::kSrcPort), &entry->SrcPort);
  SetText(m.Get(Members::kDestIP), &entry->DestIP);
  SetPort(m.Get(Members::kDestPort), &entry->DestPort);
  SetText(m.Get(Members::kProto), &entry->Protocol);

  entry->SignatureID = 0;
  if (m.Get(Members::kAlert) != nullptr && m.Get(Members::kAlert)->GetObject(&alert_)) {
    has_alert_ = true;
    JsonValue sid;
    if (alert_.Find("signature_id", &sid) && sid.GetNumber(&x))
      entry->SignatureID = numberToUint64(x);
  }
  // The server refuses text that is not UTF-8 for raw_json, and the whole
  // statement with it: such a line is stored as the reader read its
  // strings. The reader saw all of a short line; a long one is checked here.
  const bool utf8 = json.data() == raw.data() ? reader_.last_text_was_utf8() : IsUtf8(raw);
  if (!utf8) ReplaceInvalidUtf8(&entry->RawJSON);
  return true;
}

}  // namespace quorvane
