// Field-by-field equality of two decoded records, for the fuzzers that
// decode one input twice and require the same result.
#ifndef FUZZ_SAME_RECORD_H_
#define FUZZ_SAME_RECORD_H_

#include "ingest/event_decoder.h"

inline bool SameRecord(const quorvane::SuricataLog& a, const quorvane::SuricataLog& b) {
  auto same_text = [](const quorvane::NullString& x, const quorvane::NullString& y) {
    return x.Valid == y.Valid && x.String == y.String;
  };
  auto same_int = [](const quorvane::NullInt64& x, const quorvane::NullInt64& y) {
    return x.Valid == y.Valid && x.Int64 == y.Int64;
  };
  return a.Json_id == b.Json_id && same_text(a.Interface, b.Interface) &&
         a.Timestamp == b.Timestamp && same_int(a.FlowID, b.FlowID) &&
         same_text(a.EventType, b.EventType) && same_text(a.SrcIP, b.SrcIP) &&
         same_int(a.SrcPort, b.SrcPort) && same_text(a.DestIP, b.DestIP) &&
         same_int(a.DestPort, b.DestPort) && same_text(a.Protocol, b.Protocol) &&
         a.SignatureID == b.SignatureID && a.RawJSON == b.RawJSON;
}

#endif  // FUZZ_SAME_RECORD_H_
