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
//
// WaitForEveFiles is the same for a pattern of file names: it lists the
// pattern's folder once a second until a matching regular file is there.
// Those found at the first look are followed from their end, every other
// one from its first line. A refused pattern is not waited for: the
// follower says why and waits for ever.
#ifndef SURICATA_INGEST_EVE_FILE_WAIT_H_
#define SURICATA_INGEST_EVE_FILE_WAIT_H_

#include <string>
#include <vector>

#include "ingest/follow_set.h"
#include "ingest/follower.h"
#include "ingest/name_pattern.h"

namespace quorvane {

// Returns once the path can be examined; never fails.
Follower::StartPosition WaitForEveFile(const std::string& path);

// Returns once a file matches `pattern` (at once when it is refused).
// With Whence::kEnd, *at_start holds the files (device and inode; offset
// 0) matching at the first look.
Follower::StartPosition WaitForEveFiles(const NamePattern& pattern, std::vector<LineEnd>* at_start);

// The regular files of the pattern's folder (symbolic links followed)
// whose names match, in the order the folder lists them; none when the
// folder cannot be listed.
std::vector<FolderEntry> MatchingFiles(const NamePattern& pattern);

}  // namespace quorvane

#endif  // SURICATA_INGEST_EVE_FILE_WAIT_H_
