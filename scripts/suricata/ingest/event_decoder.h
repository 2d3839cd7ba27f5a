// Event line decoding: one EVE line into one SuricataLog record, or a drop.
//
// The receive loop owns one EventDecoder and calls decodeEventLine on the
// main thread for every line the follower delivers. The decoder keeps the
// JSON reader (and so the decoded tree of the last line) from one call to
// the next, but no state of a line survives into the decoding of the next.
// Dropping is silent: the caller only learns that the line gave no record.
//
// A line is dropped when it is not exactly one JSON object (see
// json_reader.h for what the reader accepts), or when its "timestamp" member
// is missing, not a string, or not in the form of eve_timestamp.h. A member
// of any other name with a value of the wrong type only leaves its field
// null or 0.
#ifndef SURICATA_INGEST_EVENT_DECODER_H_
#define SURICATA_INGEST_EVENT_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/long_line.h"
#include "ingest/suricata_log.h"
#include "json/json_reader.h"

namespace quorvane {

// A JSON number as an unsigned 64-bit id: for -2^63 <= x < 2^64, x cut off
// toward zero and taken modulo 2^64 (-1 gives 2^64-1, -0.7 gives 0); any
// other x (NaN included) gives 2^63.
uint64_t numberToUint64(double x);

// A JSON number as a port: x cut off toward zero; if that lies in the
// signed 32-bit range, its low 16 bits, otherwise 0 (443.9 gives 443, -1
// gives 65535, 65536 and 2^31 give 0). 0 is the invalid port.
uint16_t numberToPort(double x);

class EventDecoder {
 public:
  EventDecoder() = default;
  EventDecoder(const EventDecoder&) = delete;
  EventDecoder& operator=(const EventDecoder&) = delete;

  // Decodes `text`, one line without its line feed, into *entry, whose
  // every field is overwritten (its string capacity is reused; the batch
  // hands in its old records). Json_id is `sourceID`; RawJSON is `text`
  // byte for byte, except that in a line that is not well-formed UTF-8
  // each byte that is not becomes U+FFFD (json/utf8.h), as in the reader's
  // strings, so that the server takes the row. `text` must not point into
  // *entry. Returns false when
  // the line is dropped; *entry then holds nothing of use.
  bool decodeEventLine(std::string_view text, int64_t sourceID, SuricataLog* entry);

  // The same for the line in *line, whose bytes the record takes instead
  // of a copy: *line is left with a buffer (emptied) to read the next line
  // into.
  bool decodeEventLine(std::string* line, int64_t sourceID, SuricataLog* entry);

  // The "alert" member of the last line decoded, when that line gave a
  // record and the member is an object (whatever its "signature_id");
  // nullptr otherwise. Valid until the next decodeEventLine call.
  const JsonObject* alertData() const { return has_alert_ ? &alert_ : nullptr; }

  // True once the record buffers given back since the last true answer
  // add up to enough free heap that trimming it is worth its cost; the
  // caller then calls ReturnFreedMemory (util/memory.h). The receive loop
  // asks once per batch, not per line.
  bool TakeHeapTrimDue();

  // Lines longer than this many bytes are checked and cut down to their
  // record's members by a LongLineReducer before the JSON reader sees them.
  // Tests set 0 to send every line that way.
  static constexpr size_t kLongLineBytes = 1024 * 1024;
  void SetLongLineBytesForTesting(size_t bytes) { long_line_threshold_ = bytes; }

 private:
  // Sets *field to the string `value`, or to null when it is none or empty.
  void SetText(const JsonValue* value, NullString* field);
  // Counts buffers the slots gave back.
  void GaveBack(size_t bytes) { given_back_ += bytes; }
  // Decodes entry->RawJSON, which has kJsonPadding bytes of room past its
  // end.
  bool DecodeRawJson(int64_t sourceID, SuricataLog* entry);

  JsonReader reader_;
  LongLineReducer long_line_;
  size_t long_line_threshold_ = kLongLineBytes;
  JsonObject alert_;
  bool has_alert_ = false;
  size_t given_back_ = 0;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_EVENT_DECODER_H_
