#include "ingest/line_ring.h"

#include <algorithm>
#include <cstring>

#include "util/buffer_size.h"
#include "util/log.h"
#include "util/metrics.h"

namespace quorvane {

LineRing::LineRing(LineRingSizes sizes)
    : sizes_(sizes), mask_(sizes.ring - 1), ring_(new char[sizes.ring]) {}

size_t LineRing::held_bytes() const {
  return sizes_.ring + assembling_.capacity() + long_line_.capacity();
}

// The reader waits while the ring has less than refill_room free and still
// holds a whole line for the consumer to take. With no whole line left, the
// consumer could free nothing, so any room at all is read into.
bool LineRing::MayRead() const {
  const size_t room = Room();
  return room >= sizes_.refill_room || (room > 0 && complete_ <= head_);
}

bool LineRing::ReadPossible() {
  if (MayRead()) return true;
  uint64_t nl;
  return Room() == 0 && !long_ready_ && !FindLineFeed(&nl);
}

bool LineRing::WouldGather() {
  if (gathering_ || long_ready_) return true;
  uint64_t nl;
  return Room() == 0 && !FindLineFeed(&nl);
}

bool LineRing::PrepareRead(char** at, size_t* n) {
  if (!ReadPossible()) return false;
  if (Room() == 0) StartGathering();
  const size_t idx = Index(tail_);
  *at = ring_.get() + idx;
  *n = std::min({Room(), sizes_.ring - idx, sizes_.max_read});
  return true;
}

bool LineRing::FindLineFeed(uint64_t* at) {
  uint64_t pos = std::max(scanned_, head_);
  while (pos < tail_) {
    const size_t idx = Index(pos);
    const size_t len = static_cast<size_t>(std::min<uint64_t>(tail_ - pos, sizes_.ring - idx));
    const void* nl = memchr(ring_.get() + idx, '\n', len);
    if (nl != nullptr) {
      *at = pos + static_cast<uint64_t>(static_cast<const char*>(nl) - (ring_.get() + idx));
      scanned_ = *at;
      return true;
    }
    pos += len;
  }
  scanned_ = tail_;
  return false;
}

void LineRing::BeginFile(uint64_t device, uint64_t inode, int64_t offset) {
  // A file that gave no byte has no line to place.
  if (!files_.empty() && files_.back().pos == tail_) files_.pop_back();
  files_.push_back({tail_, {device, inode, offset}});
}

void LineRing::Taken(uint64_t end) {
  // Lines are taken in stream order: a file whose successor began before
  // `end` has no line left.
  while (files_.size() > 1 && files_[1].pos < end) files_.pop_front();
  if (files_.empty()) return;
  const FileStart& f = files_.front();
  taken_end_ = f.at;
  taken_end_.offset += static_cast<int64_t>(end - f.pos);
  taken_pos_ = end;
}

bool LineRing::PlaceInFileRead(LineEnd* at) const {
  if (files_.empty()) return false;
  const FileStart& f = files_.back();
  if (taken_pos_ > f.pos) {
    *at = taken_end_;
    return true;
  }
  // A file's bytes come before the next file's first: once the consumer is
  // past them, and no long line of theirs waits, nothing of theirs is left.
  if (head_ < f.pos || (long_ready_ && long_end_ <= f.pos)) return false;
  *at = f.at;
  return true;
}

bool LineRing::TakeLine(std::string* line) {
  if (long_ready_) {
    Taken(long_end_);
    line->swap(long_line_);
    long_line_.clear();
    ReleaseOutgrown(&long_line_, 0);
    long_ready_ = false;
    return true;
  }
  uint64_t nl;
  if (!FindLineFeed(&nl)) return false;
  const size_t len = static_cast<size_t>(nl - head_);
  ReleaseOutgrown(line, len);
  const size_t idx = Index(head_);
  const size_t first = std::min(len, sizes_.ring - idx);
  line->assign(ring_.get() + idx, first);
  if (first < len) line->append(ring_.get(), len - first);
  head_ = nl + 1;
  Taken(head_);
  return true;
}

// The ring is full without a line feed: its bytes are the start of one long
// line, which continues outside the ring.
void LineRing::StartGathering() {
  assembling_.clear();
  assembling_.reserve(2 * sizes_.ring);
  const size_t idx = Index(head_);
  assembling_.append(ring_.get() + idx, sizes_.ring - idx);
  assembling_.append(ring_.get(), idx);
  head_ = scanned_ = complete_ = tail_;
  gathering_ = true;
}

// `n` more bytes of the line being gathered or skipped.
void LineRing::Gather(const char* data, size_t n) {
  if (!skipping_ && assembling_.size() + n > sizes_.max_line) {
    skipped_ = assembling_.size();
    std::string().swap(assembling_);
    skipping_ = true;
  }
  if (skipping_) {
    skipped_ += n;
    return;
  }
  const size_t need = assembling_.size() + n;
  if (need > assembling_.capacity()) {
    assembling_.reserve(std::min(std::max(need, 2 * assembling_.capacity()), sizes_.max_line));
  }
  assembling_.append(data, n);
}

// The line being gathered or skipped has ended.
void LineRing::EndGathering() {
  if (skipping_) {
    Logf("line of %d bytes skipped: longer than the 64 MiB a statement can carry",
         static_cast<int64_t>(skipped_));
    Metrics::Get().lines_skipped.Add();
    skipping_ = false;
    skipped_ = 0;
  } else {
    long_line_.swap(assembling_);
    assembling_.clear();
    ReleaseOutgrown(&assembling_, 0);
    long_ready_ = true;
  }
  gathering_ = false;
}

bool LineRing::Publish(size_t n) {
  const uint64_t at = tail_;
  const char* data = ring_.get() + Index(at);
  if (gathering_) {
    const void* nl = memchr(data, '\n', n);
    const size_t k = nl == nullptr ? n : static_cast<size_t>(static_cast<const char*>(nl) - data);
    Gather(data, k);
    if (nl == nullptr) {
      head_ = tail_ = scanned_ = complete_ = at + n;
      return false;  // gathering starts only once no long line waits
    }
    EndGathering();
    head_ = scanned_ = complete_ = long_end_ = at + k + 1;
  }
  tail_ = at + n;
  const size_t from = static_cast<size_t>(head_ > at ? head_ - at : 0);
  const void* last = memrchr(data + from, '\n', n - from);
  if (last != nullptr) {
    complete_ = at + static_cast<uint64_t>(static_cast<const char*>(last) - data) + 1;
  }
  return long_ready_ || complete_ > head_;
}

void LineRing::DropIncompleteLine() {
  tail_ = complete_;
  scanned_ = std::min(scanned_, tail_);
  gathering_ = skipping_ = false;
  skipped_ = 0;
  assembling_.clear();
  ReleaseOutgrown(&assembling_, 0);
}

}  // namespace quorvane
