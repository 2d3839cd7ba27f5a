/*
 * Writes a Bookmark as text, reads it back strictly, and keeps it in a file replaced by rename.
 * Save encodes, writes and renames under save_mu_, then counts itself in saved_ under mu_ and
 * wakes the thread. RunSyncs notes that count, runs the fsyncs without the lock and publishes the
 * result, for which Sync waits. Decoding goes through Reader, whose first error makes the later
 * calls fail, so one check at the end is enough. Where both locks are held, save_mu_ is taken
 * first.
 */
#include "ingest/bookmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace quorvane {

namespace {

constexpr std::string_view kVersionLine = "quorvane-eve-loader bookmark 1";
constexpr std::string_view kEndLine = "end";
constexpr const char* kFileName = "bookmark";
constexpr const char* kTempName = "bookmark.tmp";

// Whether byte `c` stands for itself in the path's text: printable ASCII
// but the blank (the field separator) and '%' (the escape).
bool Plain(unsigned char c) { return c > 0x20 && c < 0x7f && c != '%'; }

// Since the blank is escaped too, a path stays a single field: "my logs" becomes "my%20logs", and
// a literal "%41" becomes "%2541", which cannot be read back as "A".
void AppendEscaped(std::string_view bytes, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (Plain(c)) {
      out->push_back(ch);
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xf]);
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Refuses raw bytes that AppendEscaped would have escaped. On failure `out` keeps what was decoded
// so far, so the caller must drop it.
bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (!Plain(c)) return false;
      out->push_back(text[i]);
      continue;
    }
    // Both digits must be there: in "%4" the index 0 + 2 reaches the size 2 and is refused, while
    // "%41" has size 3 and passes.
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;  // NUL ends a path
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void AppendPlace(const char* key, const BookmarkPlace& p, std::string* out) {
  // The longest line fits: a key of 14 characters, five blanks, four numbers of up to 20
  // characters, one of up to 10 and the newline make 110. So n is the length really written.
  char buf[160];
  const int n = snprintf(
      buf, sizeof buf, "%s %llu %llu %llu %u %lld\n", key,
      static_cast<unsigned long long>(p.file.device), static_cast<unsigned long long>(p.file.inode),
      static_cast<unsigned long long>(p.file.fingerprint),
      static_cast<unsigned>(p.file.fingerprint_bytes), static_cast<long long>(p.offset));
  out->append(buf, static_cast<size_t>(n));
}

// Reads the text one line and one field at a time; any surprise makes it
// fail for good, and the first failure's text is kept.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  // Takes the next line, which must start with `key`; its fields follow.
  bool Line(std::string_view key) {
    if (!error_.empty()) return false;
    const size_t feed = rest_.find('\n');
    // A line without its newline counts as cut off, so a text that lost just its final byte is
    // refused.
    if (feed == std::string_view::npos)
      return Fail("ends before its line \"" + std::string(key) + "\"");
    line_ = rest_.substr(0, feed);
    rest_.remove_prefix(feed + 1);
    key_ = key;
    if (line_ == key) {
      line_ = {};
      fields_left_ = false;
      return true;
    }
    // The blank after the key keeps one key from matching a longer one: "alerts" is refused on the
    // line "alerts_done 3" because '_' follows it.
    if (line_.substr(0, key.size()) != key || line_.size() <= key.size() ||
        line_[key.size()] != ' ') {
      return Fail("has \"" + std::string(line_.substr(0, 40)) + "\" where \"" + std::string(key) +
                  "\" belongs");
    }
    line_.remove_prefix(key.size() + 1);
    fields_left_ = true;
    return true;
  }

  // The next blank-separated field of the line (possibly empty).
  bool Field(std::string_view* f) {
    if (!error_.empty()) return false;
    if (!fields_left_) return Fail("line \"" + key_ + "\" has too few fields");
    const size_t blank = line_.find(' ');
    *f = line_.substr(0, blank);
    if (blank == std::string_view::npos) {
      line_ = {};
      fields_left_ = false;
    } else {
      // fields_left_ stays true here even when nothing follows the blank. A trailing blank thus
      // leaves one empty field, which EndOfLine refuses.
      line_.remove_prefix(blank + 1);
    }
    return true;
  }

  // from_chars takes neither leading blanks nor '+', and no '-' for unsigned types; comparing
  // `end` refuses trailing bytes such as the "x64769" of "0x64769". `v` is changed only on
  // success.
  template <typename T>
  bool Number(T* v, T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) {
    std::string_view f;
    if (!Field(&f)) return false;
    T parsed{};
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), parsed);
    if (f.empty() || ec != std::errc() || end != f.data() + f.size() || parsed < min ||
        parsed > max) {
      return Fail("line \"" + key_ + "\" has \"" + std::string(f.substr(0, 40)) +
                  "\" where a number in range belongs");
    }
    *v = parsed;
    return true;
  }

  // A failure partway leaves `p` partly filled; DecodeBookmark then returns an error instead of
  // the value.
  bool Place(std::string_view key, BookmarkPlace* p) {
    uint32_t bytes = 0;
    if (!(Line(key) && Number(&p->file.device) && Number(&p->file.inode) &&
          Number(&p->file.fingerprint) &&
          Number(&bytes, uint32_t{0}, static_cast<uint32_t>(kFingerprintBytes)) &&
          Number(&p->offset, int64_t{0}) && EndOfLine())) {
      return false;
    }
    p->file.fingerprint_bytes = bytes;
    return true;
  }

  bool EndOfLine() {
    if (!error_.empty()) return false;
    if (fields_left_) return Fail("line \"" + key_ + "\" has too many fields");
    return true;
  }

  bool EndOfText() {
    if (!error_.empty()) return false;
    if (!rest_.empty()) return Fail("goes on past its end line");
    return true;
  }

  // The result is false in each case, so a call can end a chain of && or || and stop it.
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // Both views point into the caller's text, which must outlive the Reader.
  std::string_view rest_;  // the lines not yet taken
  std::string_view line_;  // the fields of the current line not yet taken
  bool fields_left_ = false;
  std::string key_;
  std::string error_;
};

Status ErrnoStatus(const std::string& what, int err) {
  return Status(Status::Code::kError, what + ": " + ErrnoText(err), static_cast<unsigned>(err));
}

// Returns 0 or the errno. A write may take only part of the bytes, so the loop goes on with the
// rest.
int WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int FsyncFd(int fd) {
  for (;;) {
    if (fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Read before main runs: the process later exports the keys of the
// credentials file into its environment, and none of them may name the
// state folder.
const std::string kStartStateDirectory = StateDirectoryFromValue(getenv("STATE_DIRECTORY"));

}  // namespace

std::string EncodeBookmark(const Bookmark& b) {
  std::string out;
  // Only saves regrowth. A path byte may become three, and an id takes up to 21 bytes: a blank and
  // 20 digits.
  out.reserve(256 + b.path.size() * 3 + b.alerts_done.size() * 21 + b.alerts_in_flight.size() * 62);
  out.append(kVersionLine).push_back('\n');
  out.append("path ");
  AppendEscaped(b.path, &out);
  out.push_back('\n');
  AppendPlace("stored", b.stored, &out);
  out.append("last_id ").append(std::to_string(b.last_id)).push_back('\n');
  AppendPlace("alerts", b.alerts, &out);
  out.append("alert_flush ").append(b.alert_flush ? "1" : "0").push_back('\n');
  AppendPlace("alerts_drained", b.alerts_drained, &out);
  // The count goes ahead of the ids so that a list with whole entries missing can be told from a
  // shorter one.
  out.append("alerts_done ").append(std::to_string(b.alerts_done.size()));
  for (const uint64_t id : b.alerts_done) out.append(" ").append(std::to_string(id));
  out.push_back('\n');
  out.append("alerts_in_flight ").append(std::to_string(b.alerts_in_flight.size()));
  for (const AlertCountBefore& a : b.alerts_in_flight) {
    out.append(" ").append(std::to_string(a.signature_id));
    out.append(" ").append(std::to_string(a.before));
    out.append(" ").append(std::to_string(a.pending));
  }
  out.push_back('\n');
  out.append(kEndLine).push_back('\n');
  return out;
}

Result<Bookmark> DecodeBookmark(std::string_view text) {
  Bookmark b;
  Reader r(text);
  std::string_view f;
  uint8_t flush = 0;
  uint64_t count = 0;
  // The order must be that of EncodeBookmark, since Reader never skips or looks ahead. The chain
  // stops at the first failure, leaving the rest of the text unread.
  if (r.Line(kVersionLine) && r.EndOfLine() && r.Line("path") && r.Field(&f) && r.EndOfLine() &&
      (Unescape(f, &b.path) || r.Fail("has a damaged path")) && r.Place("stored", &b.stored) &&
      r.Line("last_id") && r.Number(&b.last_id, int64_t{0}) && r.EndOfLine() &&
      r.Place("alerts", &b.alerts) && r.Line("alert_flush") &&
      r.Number(&flush, uint8_t{0}, uint8_t{1}) && r.EndOfLine() &&
      r.Place("alerts_drained", &b.alerts_drained) && r.Line("alerts_done") && r.Number(&count)) {
    b.alert_flush = flush == 1;
    // Each entry takes two bytes at least, so a count beyond that is a lie
    // told before any memory is spent on it.
    if (count > text.size() / 2) r.Fail("line \"alerts_done\" counts more entries than it holds");
    // After a refused count the list stays empty, so a huge number in the file allocates nothing.
    b.alerts_done.resize(r.error().empty() ? count : 0);
    for (uint64_t& id : b.alerts_done) r.Number(&id);
    if (r.EndOfLine() && r.Line("alerts_in_flight") && r.Number(&count)) {
      // A triple takes at least six bytes, three blanks and three digits, so a text of 600 bytes
      // cannot hold more than 100.
      if (count > text.size() / 6) {
        r.Fail("line \"alerts_in_flight\" counts more entries than it holds");
      }
      b.alerts_in_flight.resize(r.error().empty() ? count : 0);
      for (AlertCountBefore& a : b.alerts_in_flight) {
        r.Number(&a.signature_id) && r.Number(&a.before) && r.Number(&a.pending);
      }
      r.EndOfLine() && r.Line(kEndLine) && r.EndOfLine() && r.EndOfText();
    }
  }
  if (!r.error().empty()) return Status::InvalidData("the bookmark " + r.error());
  return b;
}

Result<std::unique_ptr<BookmarkFile>> BookmarkFile::Open(const std::string& dir) {
  int fd = -1;
  do {
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoStatus("bookmark folder " + dir, errno);
  // Checked with the effective ids against the folder just opened, so a folder that cannot be
  // written shows at start and not at the first Save.
  if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    // Taken before close, which may change errno.
    const int err = errno;
    close(fd);
    return ErrnoStatus("bookmark folder " + dir, err);
  }
  return std::unique_ptr<BookmarkFile>(new BookmarkFile(dir, fd));
}

// path_ is built from the member dir_, as the parameter has been moved from by then; dir_ must
// stay declared ahead of it.
BookmarkFile::BookmarkFile(std::string dir, int dir_fd)
    : dir_(std::move(dir)),
      path_(dir_ + "/" + kFileName),
      dir_fd_(dir_fd),
      thread_([this] { RunSyncs(); }) {}

// The thread is joined before the last descriptor is closed, and it empties to_close_ before it
// leaves. No other call may still be running. An error of this last Sync is dropped.
BookmarkFile::~BookmarkFile() {
  Sync();
  {
    MutexLock l(&mu_);
    stopping_ = true;
  }
  changed_.SignalAll();
  thread_.join();
  MutexLock save(&save_mu_);
  if (current_fd_ >= 0) close(current_fd_);
}

// Needs no lock: Save changes the name only by a rename, so a read beside it finds the old file or
// the new one.
Result<std::optional<Bookmark>> BookmarkFile::Load() {
  std::string text;
  if (int err = ReadRegularFile(path_, kMaxBytes, &text)) {
    if (err == ENOENT) return std::optional<Bookmark>();
    if (err == EFBIG) return Status::InvalidData(path_ + ": longer than any bookmark");
    return ErrnoStatus("bookmark " + path_, err);
  }
  Result<Bookmark> b = DecodeBookmark(text);
  if (!b.ok()) return Status::InvalidData(path_ + ": " + b.status().message());
  return std::optional<Bookmark>(std::move(*b));
}

Status BookmarkFile::Save(const Bookmark& b) {
  const std::string text = EncodeBookmark(b);
  MutexLock save(&save_mu_);
  int fd = -1;
  do {
    // O_TRUNC discards what a killed process or a failed Save left under the temporary name.
    fd = openat(dir_fd_.get(), kTempName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoStatus("bookmark " + dir_ + "/" + kTempName, errno);
  int err = WriteAllTo(fd, text);
  if (err != 0) {
    close(fd);
    return ErrnoStatus("bookmark " + dir_ + "/" + kTempName, err);
  }
  if (renameat(dir_fd_.get(), kTempName, dir_fd_.get(), kFileName) != 0) {
    err = errno;
    close(fd);
    return ErrnoStatus("bookmark " + path_, err);
  }
  // It is -1 at the first Save, so a file left by an earlier run is not held open while it is
  // replaced.
  const int replaced = current_fd_;
  current_fd_ = fd;
  bool close_here = false;
  {
    MutexLock l(&mu_);
    ++saved_;
    if (replaced >= 0) {
      // With 64 descriptors unclosed, this Save closes its own, after mu_ is released so that the
      // thread and Sync are not held up.
      close_here = unclosed_ >= kMaxPendingCloses;
      if (!close_here) {
        to_close_.push_back(replaced);
        ++unclosed_;
      }
    }
  }
  changed_.SignalAll();
  if (close_here) close(replaced);
  return Status::OK();
}

Status BookmarkFile::Sync() {
  MutexLock l(&mu_);
  const uint64_t target = saved_;
  if (synced_ >= target) return Status::OK();
  // A round that fails makes the next Sync wait for a round of its own.
  const uint64_t round = sync_rounds_;
  // A round already running may have started too early. If it covers 3 Saves and the target is 5,
  // attempted_ ends at 3 and the wait goes on, while this flag makes the next round start without
  // the pause.
  sync_asked_ = true;
  changed_.SignalAll();
  while (sync_rounds_ == round || attempted_ < target) changed_.Wait(&mu_);
  return synced_ >= target ? Status::OK() : sync_status_;
}

void BookmarkFile::RunSyncs() {
  mu_.Lock();
  for (;;) {
    if (!to_close_.empty()) {
      std::vector<int> closing;
      // The closes run without mu_. unclosed_ drops only afterwards, so descriptors still being
      // closed count towards the limit.
      closing.swap(to_close_);
      mu_.Unlock();
      for (const int fd : closing) close(fd);
      mu_.Lock();
      unclosed_ -= closing.size();
      continue;
    }
    // At most one fsync per interval, unless a Sync waits; at the end, one
    // last try.
    const bool due = synced_ < saved_ && (sync_asked_ || Clock::now() >= next_sync_ ||
                                          (stopping_ && attempted_ < saved_));
    if (due) {
      // Fixed before the lock is released: if saved_ goes from 5 to 7 during the fsync, only 5
      // count as synced and another round follows. sync_asked_ is cleared here too, so a Sync that
      // asks meanwhile is not lost.
      const uint64_t covering = saved_;
      sync_asked_ = false;
      mu_.Unlock();
      Status s = SyncToDisk();
      mu_.Lock();
      attempted_ = covering;
      ++sync_rounds_;
      if (s.ok()) synced_ = covering;
      sync_status_ = std::move(s);
      // Set after a failure as well, so a failing disk is tried again after the interval and not
      // in a tight loop.
      next_sync_ = Clock::now() + kSyncInterval;
      changed_.SignalAll();
      continue;
    }
    // A failed last attempt also ends the thread; otherwise the destructor could wait forever in
    // join.
    if (stopping_ && (synced_ >= saved_ || attempted_ >= saved_)) break;
    if (synced_ < saved_) {
      changed_.WaitUntil(&mu_, next_sync_);
    } else {
      changed_.Wait(&mu_);
    }
  }
  mu_.Unlock();
}

Status BookmarkFile::SyncToDisk() {
  // The file now at the name holds the Saves counted so far, or later
  // ones: each Save is counted only once its rename is done.
  int fd = -1;
  do {
    // Opens the name afresh because current_fd_ belongs to save_mu_, and using it would make the
    // fsync hold up Saves.
    fd = openat(dir_fd_.get(), kFileName, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoStatus("bookmark " + path_, errno);
  int err = FsyncFd(fd);
  close(fd);
  if (err != 0) return ErrnoStatus("fsync of bookmark " + path_, err);
  // The file's fsync does not cover its name; the rename is durable only once the folder is
  // synced.
  if ((err = FsyncFd(dir_fd_.get())) != 0) return ErrnoStatus("fsync of folder " + dir_, err);
  return Status::OK();
}

std::string StateDirectoryFromValue(const char* value) {
  if (value == nullptr) return {};
  const std::string_view v(value);
  // Without a ':' find gives npos and substr keeps the whole value; ":/var/lib/b" gives an empty
  // string.
  return std::string(v.substr(0, v.find(':')));
}

std::string StateDirectoryFromEnvironment() { return kStartStateDirectory; }

}  // namespace quorvane
