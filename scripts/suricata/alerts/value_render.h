// The text rendering of decoded JSON values that becomes an alert's
// signature name and category:
//
//   absent, null   <nil>
//   text           the text itself, unquoted, also inside arrays and objects
//   true, false    true, false
//   number         the fewest digits that read back as the same double;
//                  plain for decimal exponents -4..5 (123456, 2.5, 0.0001,
//                  -0), otherwise d.ddde±XX (1e+06, 2.5e+06, 1e-05)
//   array          [a b c]
//   object         map[k1:v1 k2:v2], names in byte order, the last of
//                  duplicate names counting
//
// Rendering walks the value with an explicit stack, so any nesting depth
// the reader accepts is rendered in full without deep recursion. Pure
// functions, any thread (the views must stay valid while they run).
#ifndef SURICATA_ALERTS_VALUE_RENDER_H_
#define SURICATA_ALERTS_VALUE_RENDER_H_

#include <string>
#include <string_view>

#include "json/json_reader.h"

namespace quorvane {

// Appends the rendering of `value` to *out.
void RenderValue(const JsonValue& value, std::string* out);

// The rendering of the member `name` of `object`: "<nil>" when absent.
std::string RenderMember(const JsonObject& object, std::string_view name);

// Appends the rendering of one number to *out.
void RenderNumber(double x, std::string* out);

}  // namespace quorvane

#endif  // SURICATA_ALERTS_VALUE_RENDER_H_
