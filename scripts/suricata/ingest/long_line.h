// LongLineReducer: cuts a long event line down to the top-level members
// that a record is built from, after checking the whole line.
//
// The JSON reader's tree of a line can take about 15 times the line (a
// dense array of small numbers). EventDecoder reads only the members named
// in kRecordMemberNames, so for a long line it hands the reader the text
//
//     "{" + member + "," + member + ... + "}"
//
// holding, verbatim and in the order written, the last member of each of
// those names. That text decodes to the same record and the same alert
// object as the whole line (a later duplicate wins either way), and the
// reader's buffers grow only to it. The whole line is first checked by
// CheckJsonText (json/json_check.h) against the reader's own rules.
//
// One reducer serves one thread; EventDecoder owns one.
#ifndef SURICATA_INGEST_LONG_LINE_H_
#define SURICATA_INGEST_LONG_LINE_H_

#include <string>
#include <string_view>

namespace quorvane {

// The top-level member names that EventDecoder builds a record from
// (event_decoder.cc's Members; fuzz/long_line_fuzz.cc fails when the two
// part).
inline constexpr std::string_view kRecordMemberNames[] = {
    "timestamp",  "flow_id", "src_port", "dest_port", "in_iface",
    "event_type", "src_ip",  "dest_ip",  "proto",     "alert",
};

class LongLineReducer {
 public:
  LongLineReducer() = default;
  LongLineReducer(const LongLineReducer&) = delete;
  LongLineReducer& operator=(const LongLineReducer&) = delete;

  // When the reader would accept `text` and it is an object, sets *reduced
  // to the reduced text, followed by kJsonPadding readable bytes, and
  // returns true; it stays valid and unchanged until the next call. Returns
  // false when the text is refused or is not an object.
  bool Reduce(std::string_view text, std::string_view* reduced);

 private:
  std::string buffer_;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_LONG_LINE_H_
