// LineRing: the follower's buffer of bytes read ahead of its consumer, and
// the cutting of those bytes into lines. A value with no lock and no thread:
// the follower holds it under its own lock, with one exception: the free
// bytes that PrepareRead gives out belong to the reading thread, which
// read()s into them without the lock and then calls Publish.
//
// Stream positions count the bytes ever put into the ring; byte `pos` is at
// ring[pos % ring size]. [head, tail) holds bytes read and not yet taken,
// starting at the start of a line; [tail, head + ring size) is free. A line
// is everything up to its line feed, which is removed (a carriage return
// stays).
//
// A line that does not fit in the ring is taken out of it: its bytes are
// gathered apart as they are read, and once its line feed is read the whole
// line waits, ahead of everything in the ring, until it is taken. A line
// longer than max_line is not gathered at all: its bytes are counted and
// dropped as they are read, and its end logs "line of N bytes skipped:
// longer than the 64 MiB a statement can carry". So the ring holds its
// buffer plus at most two long lines.
#ifndef SURICATA_INGEST_LINE_RING_H_
#define SURICATA_INGEST_LINE_RING_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "ingest/follower.h"

namespace quorvane {

// The defaults are the loader's; tests shrink them to reach every case with
// a few bytes.
struct LineRingSizes {
  // The ring itself; a power of two. The reader fills it as the file grows,
  // whatever the consumer's pace, so that a truncation of the file can only
  // erase what arrived while it was full.
  size_t ring = size_t{4} << 20;
  // One read() at most, so that the consumer sees the first lines of a
  // large chunk early.
  size_t max_read = size_t{1} << 20;
  // Once the ring is full, the reader waits until the consumer has freed
  // this much (or has no whole line left to take) before it reads again.
  // Reading as soon as one line's room is free would cost a wake-up, a
  // thread switch and a read() per line while the file is ahead of the
  // consumer. At most half the ring.
  size_t refill_room = size_t{1} << 20;
  // The longest line kept; longer ones are skipped.
  size_t max_line = Follower::kMaxLineBytes;
};

class LineRing {
 public:
  explicit LineRing(LineRingSizes sizes = LineRingSizes());
  LineRing(const LineRing&) = delete;
  LineRing& operator=(const LineRing&) = delete;

  // Reader side: the bytes read from now on come from the file `device`,
  // `inode`, starting at file offset `offset`.
  void BeginFile(uint64_t device, uint64_t inode, int64_t offset);

  // Reader side. Where the next read may put its bytes (*at, at most *n of
  // them), or false when the reader must wait for the consumer to take
  // lines first. A full ring that holds no line feed starts a long line
  // here, which makes room.
  bool PrepareRead(char** at, size_t* n);
  // Reader side: `n` bytes were read to where PrepareRead said. True when
  // a line is now ready for the consumer.
  bool Publish(size_t n);
  // Reader side, before the file is opened again: an incomplete last line
  // of the old file will never be completed in the file that is followed.
  void DropIncompleteLine();

  // Consumer side: the next whole line into *line, whose buffer may be
  // swapped or given back (when it has grown far larger than the line).
  // False when no whole line is there.
  bool TakeLine(std::string* line);

  // Where the line that TakeLine took last ends in its file (all 0 before
  // any BeginFile).
  const LineEnd& taken_end() const { return taken_end_; }

  // Where the consumer stands in the file being read now: just past the
  // last line taken from it, or where reading it began while none is.
  // False while lines of a file read before it are still to be taken (and
  // before any BeginFile). What the offset gauge shows after a reopen.
  bool PlaceInFileRead(LineEnd* at) const;

  // Whether PrepareRead would give out room now: a reader waiting for the
  // consumer is worth waking.
  bool ReadPossible();

  // Whether the ring holds a long line (gathered, being gathered or
  // skipped, or waiting to be taken), or its next read would start one: a
  // reader of many rings lets one of them at a time do so, which keeps the
  // long lines' memory to two in all.
  bool WouldGather();

  // Bytes held for lines not yet taken: the ring and the long lines' buffers.
  size_t held_bytes() const;
  // Bytes read and not yet taken.
  size_t read_ahead_bytes() const { return static_cast<size_t>(tail_ - head_); }

 private:
  size_t Index(uint64_t pos) const { return static_cast<size_t>(pos) & mask_; }
  size_t Room() const { return sizes_.ring - read_ahead_bytes(); }
  // Any room, or none but the reader may not wait for the consumer.
  bool MayRead() const;
  // The first line feed at or after head_, in *at; false when there is none.
  bool FindLineFeed(uint64_t* at);
  void StartGathering();
  void Gather(const char* data, size_t n);
  void EndGathering();
  // A line ending just before stream position `end` was taken.
  void Taken(uint64_t end);

  const LineRingSizes sizes_;
  const size_t mask_;
  const std::unique_ptr<char[]> ring_;

  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  uint64_t scanned_ = 0;   // [head_, scanned_) holds no line feed
  uint64_t complete_ = 0;  // just past the last line feed published, or head_

  // The stream position of a file's first byte read, and where in the file
  // that byte is; one entry per file whose lines may still be taken, the
  // oldest first. Entries come and go with reopens, never per line.
  struct FileStart {
    uint64_t pos;
    LineEnd at;
  };
  std::deque<FileStart> files_;
  LineEnd taken_end_;
  uint64_t taken_pos_ = 0;  // the stream position taken_end_ stands for

  std::string long_line_;
  uint64_t long_end_ = 0;  // stream position past the long line's line feed
  bool long_ready_ = false;
  // The line at head_ began in assembling_ (or, when skipping_, is being
  // dropped, skipped_ bytes of it so far); its next bytes are the next read.
  bool gathering_ = false;
  bool skipping_ = false;
  std::string assembling_;
  uint64_t skipped_ = 0;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_LINE_RING_H_
