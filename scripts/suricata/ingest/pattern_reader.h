// PatternReader: the one reading thread that follows every file of a
// pattern's folder (see NamePattern), and PatternHandover, what it shares
// with the consumer. PatternFollower owns both and runs Run() on a thread
// of its own; the consumer (the follower's NextLine) takes lines through
// the handover under its mutex.
//
// Each followed file has a lane: a LineRing sized by RingShare when the
// file is opened, so that the memory of all rings stays bounded however
// many files are followed. The reader waits in one poll() on an eventfd
// (the consumer, a stop, LookNow) and an inotify watch of the folder: a
// write to a followed file reads that file at once, a file created or
// moved into the folder brings the next look at the folder forward. A look
// lists the folder at least once per poll interval (and watches it again
// if the folder at its path is another one: made again after a removal),
// hands the matching
// files and the status of the open descriptors to a FollowSet and carries
// out what it decides. Without inotify, the periodic looks alone serve.
//
// Reads follow the literal follower's protocol per lane: PrepareRead under
// the mutex, read() without it, Publish under it. A lane without room is
// skipped, never waited on; the consumer wakes the reader when it has
// freed some. One lane at a time may gather a long line. Once two reads
// in a row of a file ended in the middle of a line, the folder's
// notifications are left unread for Follower::kPieceHold after the read
// that reached its end, so a writer of pieces costs a wake-up per hold,
// not one per write(); the other files wait that long at most meanwhile.
#ifndef SURICATA_INGEST_PATTERN_READER_H_
#define SURICATA_INGEST_PATTERN_READER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ingest/follow_set.h"
#include "ingest/follower.h"
#include "ingest/line_ring.h"
#include "ingest/name_pattern.h"
#include "util/file.h"
#include "util/file_identity.h"
#include "util/thread_annotations.h"

namespace quorvane {

// One followed file's ring and its place in the consumer's turns; every
// member is under PatternHandover::mu.
struct Lane {
  Lane(FileKey k, size_t ring_bytes);
  const FileKey key;
  const size_t ring_bytes;
  LineRing ring;
  bool in_ready = false;        // in PatternHandover::ready
  bool waits_for_room = false;  // the reader skipped it for want of room
  bool closed = false;          // the reader closed the file: gone once empty
};

struct PatternHandover {
  PatternHandover();
  ~PatternHandover();
  PatternHandover(const PatternHandover&) = delete;
  PatternHandover& operator=(const PatternHandover&) = delete;

  // Ends the reader's poll(). Any thread; costs a write at most.
  void WakeReader() REQUIRES(mu);

  // Consumer side: the next whole line in turn, and where it ends. The
  // lane it came from goes to the back of the turns.
  bool TakeLine(std::string* line, LineEnd* end) REQUIRES(mu);

  Mutex mu;
  CondVar consumer_cv;  // a line is ready, or the stream ended
  int wake_fd = -1;     // an eventfd; -1 if none could be made

  std::map<FileKey, std::unique_ptr<Lane>> lanes GUARDED_BY(mu);
  // Lanes that may hold a whole line, in turn: the consumer takes one line
  // of the front lane and moves it to the back.
  std::deque<Lane*> ready GUARDED_BY(mu);
  // The lane that may gather a long line now, if any.
  Lane* gatherer GUARDED_BY(mu) = nullptr;
  bool quit GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;
  bool look_now GUARDED_BY(mu) = false;
  bool wake_pending GUARDED_BY(mu) = false;  // written to wake_fd, not yet read
  // What tests wait for.
  uint64_t bytes_read GUARDED_BY(mu) = 0;
  int64_t looks GUARDED_BY(mu) = 0;
  size_t files_open GUARDED_BY(mu) = 0;
  bool waits_at_end GUARDED_BY(mu) = false;  // every open file read to its end
  int64_t wakes_to_read GUARDED_BY(mu) = 0;  // waits at the end that ended to read on
};

class PatternReader {
 public:
  // `at_start`: see FollowerOptions::pattern_at_start; used when `loc` is
  // at the end.
  PatternReader(PatternHandover* handover, NamePattern pattern, Follower::StartPosition loc,
                const FollowerOptions& options);
  ~PatternReader();
  PatternReader(const PatternReader&) = delete;
  PatternReader& operator=(const PatternReader&) = delete;

  // The reading thread's body, until PatternHandover::quit.
  void Run();

 private:
  // The reader's own view of an open file.
  struct File {
    std::string name;
    ScopedFd fd;
    int64_t offset = 0;       // of the next read
    int64_t line_end = 0;     // just past the last line feed read
    bool at_end = false;      // read to its end since the last sign of growth
    bool moved_away = false;  // its name no longer matches, or it is gone
    // Reads in a row, up to the last, whose data ended in the middle of a
    // line (see Follower::kPieceHold).
    int reads_in_pieces = 0;
    Lane* lane = nullptr;
  };

  // Watches the folder now at the pattern's folder path, unless it is
  // watched already.
  void WatchFolder();
  void Look();
  void Carry(const FollowAction& a);
  // Opens `a.name` for kOpen or kReopen; false when it is not the file meant.
  bool OpenFile(const FollowAction& a);
  void Truncated(FileKey key, File* f);
  void CloseFile(FileKey key);
  // Reads every file not at its end, each as far as its ring has room.
  void ReadFiles();
  void ReadFile(FileKey key, File* f);
  // Waits for the consumer, a folder event or the next look, until `until`;
  // for the consumer alone while notifications are held back.
  void Wait(std::chrono::steady_clock::time_point until);
  void DrainNotifications();
  // Lanes of closed files that hold nothing more are dropped.
  void DropEmptyLanes() REQUIRES(handover_->mu);
  // `lane` may no longer gather a long line once it holds none.
  void ReleaseGatherer(Lane* lane) REQUIRES(handover_->mu);
  std::string PathOf(const std::string& name) const { return pattern_.PathOf(name); }

  PatternHandover* const handover_;
  const NamePattern pattern_;
  const std::chrono::milliseconds poll_interval_;
  FollowSet set_;
  std::map<FileKey, File> files_;
  // Fingerprints of the files opened, so that a reopen can tell a new file
  // that was given a closed one's inode.
  std::map<FileKey, FileIdentity> ids_;
  int notify_fd_ = -1;
  int watch_wd_ = -1;  // the folder's watch on notify_fd_, if any
  FileInfo watched_;   // the folder watched
  // While a file is written in pieces, the folder's notifications wait
  // until then: one read takes in the pieces written meanwhile.
  std::chrono::steady_clock::time_point hold_until_;
  bool look_early_ = false;
  bool waiting_said_ = false;
  bool following_ = false;  // a file was open at the last look
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_PATTERN_READER_H_
