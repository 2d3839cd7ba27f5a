// WaitForEveFile: the start-up's wait for the EVE file, and where the
// follower begins. Called once, by the program entry on the main thread,
// before any thread of the loader's own exists.
//
// It examines the path (its file status, following symbolic links) once a
// second until that succeeds, logging nothing. A file that was there at
// the first look is followed from its end, so the lines it already held
// are never loaded; one that turned up while it waited is read from its
// first line. Anything but a regular file at the path counts as not there
// yet: the follower then waits for the file itself (and says why), and
// reads it from its first line.
#ifndef SURICATA_INGEST_EVE_FILE_WAIT_H_
#define SURICATA_INGEST_EVE_FILE_WAIT_H_

#include <string>

#include "ingest/follower.h"

namespace quorvane {

// Returns once the path can be examined; never fails.
Follower::StartPosition WaitForEveFile(const std::string& path);

}  // namespace quorvane

#endif  // SURICATA_INGEST_EVE_FILE_WAIT_H_
