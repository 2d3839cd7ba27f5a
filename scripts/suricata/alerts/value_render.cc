#include "alerts/value_render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace quorvane {

namespace {

// One open array or object. The members of all open objects sit in one
// shared vector: an object's sorted run is [start, end), of which those
// before `pos` are written.
struct Frame {
  bool is_object;
  bool first = true;
  JsonArray::Iterator next{JsonArray().begin()};
  JsonArray::Iterator stop{JsonArray().end()};
  size_t start = 0;
  size_t pos = 0;
  size_t end = 0;
};

void AppendScalar(const JsonValue& v, std::string* out) {
  switch (v.type()) {
    case JsonValue::Type::kNull:
      out->append("<nil>");
      break;
    case JsonValue::Type::kBool: {
      bool b = false;
      v.GetBool(&b);
      out->append(b ? "true" : "false");
      break;
    }
    case JsonValue::Type::kNumber: {
      double x = 0;
      v.GetNumber(&x);
      RenderNumber(x, out);
      break;
    }
    case JsonValue::Type::kString: {
      std::string_view s;
      v.GetString(&s);
      out->append(s);
      break;
    }
    case JsonValue::Type::kArray:
    case JsonValue::Type::kObject:
      break;  // containers are opened by the caller
  }
}

}  // namespace

void RenderNumber(double x, std::string* out) {
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+06".
  char buf[64];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (!std::isfinite(x)) {  // the reader never yields these
    out->append(sci);
    return;
  }
  size_t i = 0;
  if (sci[i] == '-') out->push_back(sci[i++]);
  const size_t e_pos = sci.find('e');
  // The significant digits, without the point.
  char digits[32];
  size_t n = 0;
  for (size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits[n++] = sci[k];
  }
  int exp = 0;
  for (size_t k = e_pos + 2; k < sci.size(); ++k) exp = exp * 10 + (sci[k] - '0');
  if (sci[e_pos + 1] == '-') exp = -exp;

  if (exp >= -4 && exp < 6) {
    if (exp < 0) {
      out->append("0.");
      out->append(static_cast<size_t>(-exp - 1), '0');
      out->append(digits, n);
    } else if (n <= static_cast<size_t>(exp) + 1) {
      out->append(digits, n);
      out->append(static_cast<size_t>(exp) + 1 - n, '0');
    } else {
      out->append(digits, static_cast<size_t>(exp) + 1);
      out->push_back('.');
      out->append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
    }
    return;
  }
  out->push_back(digits[0]);
  if (n > 1) {
    out->push_back('.');
    out->append(digits + 1, n - 1);
  }
  out->push_back('e');
  out->push_back(exp < 0 ? '-' : '+');
  const int mag = std::abs(exp);  // at most 324
  if (mag >= 100) out->push_back(static_cast<char>('0' + mag / 100));
  out->push_back(static_cast<char>('0' + mag / 10 % 10));
  out->push_back(static_cast<char>('0' + mag % 10));
}

void RenderValue(const JsonValue& value, std::string* out) {
  std::vector<Frame> stack;
  std::vector<JsonObject::Member> members;

  // Opens a container (pushing its frame) or writes a scalar.
  auto open = [&](const JsonValue& v) {
    JsonArray array;
    JsonObject object;
    if (v.GetArray(&array)) {
      out->push_back('[');
      Frame f{false};
      f.next = array.begin();
      f.stop = array.end();
      stack.push_back(f);
    } else if (v.GetObject(&object)) {
      out->append("map[");
      Frame f{true};
      f.start = f.pos = members.size();
      for (JsonObject::Member m : object) members.push_back(m);
      auto first = members.begin() + static_cast<ptrdiff_t>(f.start);
      std::stable_sort(
          first, members.end(),
          [](const JsonObject::Member& a, const JsonObject::Member& b) { return a.name < b.name; });
      // Of equal names, keep the last written (stable sort kept their order).
      auto kept = first;
      for (auto it = first; it != members.end(); ++it) {
        if (it + 1 != members.end() && (it + 1)->name == it->name) continue;
        *kept++ = *it;
      }
      members.erase(kept, members.end());
      f.end = members.size();
      stack.push_back(f);
    } else {
      AppendScalar(v, out);
    }
  };

  open(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    JsonValue child;
    if (f.is_object) {
      if (f.pos == f.end) {
        members.resize(f.start);  // the runs of inner objects are gone already
        out->push_back(']');
        stack.pop_back();
        continue;
      }
      if (!f.first) out->push_back(' ');
      f.first = false;
      const JsonObject::Member& m = members[f.pos++];
      out->append(m.name);
      out->push_back(':');
      child = m.value;
    } else {
      if (f.next == f.stop) {
        out->push_back(']');
        stack.pop_back();
        continue;
      }
      if (!f.first) out->push_back(' ');
      f.first = false;
      child = *f.next;
      ++f.next;
    }
    open(child);  // may push, invalidating f
  }
}

std::string RenderMember(const JsonObject& object, std::string_view name) {
  JsonValue v;
  if (!object.Find(name, &v)) return "<nil>";
  std::string out;
  RenderValue(v, &out);
  return out;
}

}  // namespace quorvane
