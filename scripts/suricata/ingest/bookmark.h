// Bookmark: where the last run of the loader was in the followed file, so
// that the next run resumes there.
#ifndef SURICATA_INGEST_BOOKMARK_H_
#define SURICATA_INGEST_BOOKMARK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "util/file_identity.h"

namespace quorvane {

struct BookmarkPlace {
  FileIdentity file;
  int64_t offset = 0;  // file offset just past a line feed
  bool operator==(const BookmarkPlace&) const = default;
};

struct AlertCountBefore {
  uint64_t signature_id = 0;
  int64_t before = 0;
  int64_t pending = 0;
};

struct Bookmark {
  std::string path;      // the followed path, as configured
  BookmarkPlace stored;  // just past the last line whose row is stored or given up
  int64_t last_id = 0;   // the highest suricata_data id among those rows, 0 when unknown
  BookmarkPlace alerts;  // just past the last alert line whose count is merged or given up
  // An alert flush under way: the lines in (alerts, alerts_drained] were
  // drained; the counts of the signatures in alerts_done are merged;
  // alerts_in_flight is the chunk sent last, whose fate the next start
  // settles by the counts.
  bool alert_flush = false;
  BookmarkPlace alerts_drained;
  std::vector<uint64_t> alerts_done;
  std::vector<AlertCountBefore> alerts_in_flight;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_BOOKMARK_H_
