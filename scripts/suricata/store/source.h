// Event source registration: the followed EVE path is a row of
// suricata_json whose id every event row carries as json_id, and whose
// is_scanning mark says a loader is (or was, until it ended abnormally)
// working on it. Both calls run on the main thread: registerSource during
// start-up, before any other thread exists; clearScanningMark at the end of
// the orderly shutdown.
#ifndef SURICATA_STORE_SOURCE_H_
#define SURICATA_STORE_SOURCE_H_

#include <cstdint>
#include <string>

#include "store/database.h"

namespace quorvane {

// Finds or creates the row of `path` and sets its scanning mark; returns
// its id. Loaders that start at once on the same path, on one server or on
// the nodes of a cluster, end with one row and the same id; of rows that
// were already duplicated, the first the server returns is taken. Does not
// return when the row can be neither found nor created (fatal line, exit
// status 1). A failure to set the mark is only logged.
int64_t registerSource(Database* db, const std::string& path);

// Clears the scanning mark of row `sourceID`; a failure is ignored.
void clearScanningMark(Database* db, int64_t sourceID);

}  // namespace quorvane

#endif  // SURICATA_STORE_SOURCE_H_
