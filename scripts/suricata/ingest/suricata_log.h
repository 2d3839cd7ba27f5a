// SuricataLog: one decoded EVE line and, later, one row of suricata_data.
// A plain value that owns copies of its texts; the batch holds records by
// value and reuses their storage from one batch to the next.
#ifndef SURICATA_INGEST_SURICATA_LOG_H_
#define SURICATA_INGEST_SURICATA_LOG_H_

#include <cstdint>
#include <string>

#include "util/nullable.h"
#include "util/time_point.h"

namespace quorvane {

struct SuricataLog {
  int64_t Json_id = 0;
  NullString Interface;
  TimePoint Timestamp;
  NullInt64 FlowID;
  NullString EventType;
  NullString SrcIP;
  NullInt64 SrcPort;
  NullString DestIP;
  NullInt64 DestPort;
  NullString Protocol;
  uint64_t SignatureID = 0;
  std::string RawJSON;

  // Field by field; the fuzzers decode one input twice and compare.
  bool operator==(const SuricataLog&) const = default;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_SURICATA_LOG_H_
