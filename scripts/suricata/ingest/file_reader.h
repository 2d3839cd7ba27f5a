// FileReader: the follower's reading thread, and the hand-over it shares
// with the consumer. The follower makes one LineHandover and one FileReader
// over it, and runs FileReader::Run on a thread of its own until it sets
// `quit`; the consumer's side (NextLine) takes lines from the handover's
// ring under its lock, a few at a time.
//
// The reader opens the path (waiting while it is absent, not a regular file
// or cannot be opened), applies the start position, reads the backlog files
// first, and then reads the file into the ring as it is written. All its
// waits are one poll() on its own thread: on the handover's wake descriptor
// (quit, room in the ring, LookNow) and, at the end of the data, on the
// file's notification (see FileWatch), with the next periodic look as the
// timeout. So a write costs one wake-up, of the thread that reads it at
// once, and each wake-up reads all there is; the consumer is signalled only
// when the read completed a line. A writer that writes a line in many small
// pieces would make every write() a wake-up of its own: once two reads in a
// row have ended inside a line, the watch holds its next early look back
// for Follower::kPieceHold, and the kernel folds the notifications that come
// meanwhile into one. A writer whose every write() ends with a line feed
// (the sensor) never starts the hold, so a truncation can only take what
// was written after the last read.
//
// Once the file read has left the path, each file that a look finds at the
// path is opened at once and held until the reader gets to it, so that a
// reader held back (no room in the ring, or no CPU) for longer than a file
// stays at the path still reads every file that was there.
#ifndef SURICATA_INGEST_FILE_READER_H_
#define SURICATA_INGEST_FILE_READER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "ingest/file_watch.h"
#include "ingest/follower.h"
#include "ingest/line_ring.h"
#include "util/file.h"
#include "util/status.h"
#include "util/thread_annotations.h"

namespace quorvane {

// What the reading thread and the consumer share. Lines are cut from the
// ring on the consumer's thread, a few lines at one uncontended lock, so
// that handing over a line costs no lock of its own and no thread switch. The reader read()s into
// the room the ring gives it without holding `mu`, then publishes the bytes under `mu`; so a read
// that blocks never holds up the consumer or a stop.
struct LineHandover {
  LineHandover(std::string p, Follower::StartPosition l, FollowerOptions o)
      : path(std::move(p)), loc(l), options(std::move(o)) {}
  ~LineHandover();
  LineHandover(const LineHandover&) = delete;
  LineHandover& operator=(const LineHandover&) = delete;

  // Makes the wake descriptor; before the reader starts.
  Status Init();

  const std::string path;
  const Follower::StartPosition loc;
  const FollowerOptions options;

  Mutex mu;
  CondVar consumer_cv;  // a line is ready, or the stream ended

  LineRing ring GUARDED_BY(mu);
  bool quit GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;
  bool look_failed GUARDED_BY(mu) = false;  // why the stream ended
  // LookNow was called and the reader has not taken it in yet.
  bool look_now GUARDED_BY(mu) = false;
  // The reader waits for room, or for a long line to be taken.
  bool waits_for_room GUARDED_BY(mu) = false;
  // The reader is at the end of the data, a watch made, and waits for the
  // file to change.
  bool waits_at_end GUARDED_BY(mu) = false;
  // What tests wait for: the reader's progress, counted from the start.
  uint64_t bytes_read GUARDED_BY(mu) = 0;
  int64_t path_looks GUARDED_BY(mu) = 0;     // while waiting for a regular file at the path
  size_t files_held GUARDED_BY(mu) = 0;      // see FileReader::held_
  int64_t wakes_to_read GUARDED_BY(mu) = 0;  // ends of a wait at the end of the data: read on

  // An eventfd that ends any wait of the reader; written at most once
  // until the reader consumes it.
  int wake_fd = -1;
  bool wake_sent GUARDED_BY(mu) = false;

  // Ends the reader's current or next wait, so that it looks at the flags.
  void WakeReader() REQUIRES(mu);

  // Sets the offset gauge to where the consumer stands: in the file read
  // now once no line of an older one is left, else in that older one. Both
  // sides, after taking a line and after opening a file.
  void ShowPlace() REQUIRES(mu);
};

class FileReader {
 public:
  explicit FileReader(LineHandover* h) : h_(h) {}
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The reading thread's body; returns once the stream has ended or `quit`
  // is set.
  void Run();

 private:
  enum class Step { kData, kEnd, kTruncated, kFailed, kQuit };
  enum class Wake { kReadOn, kTruncated, kMoved, kLookFailed, kQuit };

  bool Open();
  // Reads the rest of one older file; false when the follower is being
  // destroyed.
  bool ReadBacklog(const BacklogFile& file);
  bool BlockUntilRegularFile(mode_t found);
  void ReportNotRegular(mode_t mode);
  void ReportUnopenable(int err);
  // Waits up to `d`, or until LookNow; false when the follower is being
  // destroyed.
  bool Sleep(std::chrono::milliseconds d);
  // Waits for the wake descriptor alone, at most `timeout_ms` (-1: no
  // limit), and consumes it.
  void WaitForWake(int timeout_ms);
  void ConsumeWake();
  Step ReadStep();
  // Waits, with the ring full, for the consumer to make room, keeping an
  // eye on the path meanwhile: by the watch when there is one, else by a
  // look each poll interval (see LookWhileHeldBack).
  void WaitForRoom();
  // A periodic look at the path made while the reader waits for room
  // without a watch: a path that no longer names the open file counts as a
  // move, and a new file there is held.
  void LookWhileHeldBack();
  // The open file has left the path: if the path names a regular file that
  // is neither the open one nor a held one, opens it and holds it.
  void HoldNewFile();
  // Makes the oldest held file the open one, read from its first byte.
  void TakeHeldFile();
  // Publishes how many files are held, for tests.
  void ShowHeld();
  Wake WaitForChange();
  // Counts a wait at the end of the data that ends to read on.
  Wake ReadOn();
  // Takes in what a look found while the data is still being read; it is
  // acted on before the next read (a truncation) or at the end of the data.
  void Note(FileChange change);
  // The open file holds more than has been read.
  bool Grown();
  bool ReopenTruncated();
  // Ends the watch; it is made again at the next end of data.
  void StopWatch();
  // Ends the stream; `look_failed` tells the consumer why.
  void Finish(bool look_failed = false);

  LineHandover* const h_;
  const std::string& path() const { return h_->path; }

  ScopedFd fd_;
  FileInfo file_;       // the open file's identity
  int64_t offset_ = 0;  // file offset of the next read
  std::unique_ptr<FileWatch> watch_;
  // The files that came to the path after the open one left it, oldest
  // first, each opened when a look found it there: read in turn once the
  // open file is read to its end. A reader held back for longer than a
  // file stays at the path (by a consumer far behind, which leaves no room
  // in the ring, or by the scheduler) thus still reads every file the path
  // named, as the files it holds open cannot vanish. At most
  // kMaxHeldFiles; a file that came after those is not seen.
  struct HeldFile {
    int fd;
    FileInfo info;
  };
  static constexpr size_t kMaxHeldFiles = 64;
  std::deque<HeldFile> held_;
  // Set once the backlog is read: looks are about the path from then on.
  bool following_path_ = false;
  // The open file is known to have left the path.
  bool left_path_ = false;
  // When the next look is due while the reader waits for room without a
  // watch.
  std::chrono::steady_clock::time_point next_path_look_{};
  // Changes that looks made while reading found, not yet acted on.
  bool moved_ = false;
  bool truncated_ = false;
  bool look_failed_ = false;
  // The last read filled all the room it was given: more is likely to
  // follow at once, so a change may be due before the next read.
  bool last_read_full_ = false;
  // The last read reached the end of the file.
  bool short_read_ = false;
  // The watch reported the file and nothing has been read since: a read
  // that finds nothing makes the look (see FileWatch::Wait).
  bool look_owed_ = false;
  // Reads in a row, up to the last, whose data ended in the middle of a
  // line (see Follower::kPieceHold).
  int reads_in_pieces_ = 0;
  mode_t reported_ = 0;  // the file type last reported as not followed
  int unopenable_ = 0;   // the errno last reported for a file not opened
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_FILE_READER_H_
