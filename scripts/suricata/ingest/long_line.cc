/*
 * Checks a long line in full, then copies the member spans that check reports into one reused
 * buffer, so that the result takes memory by what is kept and not by the line's length.
 */
#include "ingest/long_line.h"

#include "json/json_check.h"
#include "json/json_reader.h"
#include "util/buffer_size.h"

namespace quorvane {

namespace {

constexpr size_t kNames = sizeof(kRecordMemberNames) / sizeof(kRecordMemberNames[0]);

}  // namespace

bool LongLineReducer::Reduce(std::string_view text, std::string_view* reduced) {
  size_t first = 0;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t' || text[first] == '\n' ||
                                 text[first] == '\r')) {
    ++first;
  }
  if (first == text.size() || text[first] != '{') return false;
  JsonMemberSpan spans[kNames];
  if (!CheckJsonText(text, kRecordMemberNames, kNames, spans)) return false;

  // The members in the order written: at most kNames, so a plain selection.
  size_t size = 2 + kNames;
  // Two bytes for the braces and one per name for commas, so the appends below never outgrow the
  // reserve.
  for (const JsonMemberSpan& s : spans) size += s.end - s.begin;
  ReleaseOutgrown(&buffer_, size + kJsonPadding);
  buffer_.reserve(size + kJsonPadding);
  buffer_.assign("{");
  bool any = false;
  size_t after = 0;  // members before this offset are written
  for (;;) {
    const JsonMemberSpan* next = nullptr;
    for (const JsonMemberSpan& s : spans) {
      // An empty span is a name with nothing to copy. Given spans 40-52 and 1-20, the first pass
      // picks 1-20; `after` is then 20, which leaves 40-52.
      if (s.begin != s.end && s.begin >= after && (next == nullptr || s.begin < next->begin))
        next = &s;
    }
    if (next == nullptr) break;
    if (any) buffer_.push_back(',');
    buffer_.append(text.substr(next->begin, next->end - next->begin));
    any = true;
    after = next->end;
  }
  buffer_.push_back('}');
  *reduced = buffer_;
  return true;
}

}  // namespace quorvane
