// Differential fuzzer of the long-line path: JsonTextAccepted must agree
// with the JsonReader on every text, and a decoder that sends every line
// through the LongLineReducer must give what the plain one gives: the same
// verdict, the same record field for field, and an alert object with the
// same members rendered the same way. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alerts/value_render.h"
#include "ingest/event_decoder.h"
#include "json/json_check.h"
#include "json/json_reader.h"

namespace {

using quorvane::JsonObject;
using quorvane::SuricataLog;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every member of an alert object, name and rendering, in order.
std::string Rendered(const JsonObject& alert) {
  std::string out;
  for (JsonObject::Member m : alert) {
    out.append(m.name);
    out.push_back('=');
    quorvane::RenderValue(m.value, &out);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorvane::JsonReader reader;
  static quorvane::EventDecoder plain;
  static quorvane::EventDecoder* const reduced = [] {
    auto* d = new quorvane::EventDecoder;
    d->SetLongLineBytesForTesting(0);
    return d;
  }();
  static SuricataLog a, b;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorvane::JsonValue root;
  Check(quorvane::JsonTextAccepted(text) == reader.Parse(text, &root));

  const bool kept = plain.decodeEventLine(text, 7, &a);
  Check(reduced->decodeEventLine(text, 7, &b) == kept);
  if (!kept) return 0;
  Check(a == b);
  const JsonObject* x = plain.alertData();
  const JsonObject* y = reduced->alertData();
  Check((x == nullptr) == (y == nullptr));
  if (x != nullptr) Check(Rendered(*x) == Rendered(*y));
  return 0;
}
