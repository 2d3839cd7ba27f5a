// Thin wrappers over the POSIX file calls that the event follower and the
// credentials file loader make.
// Failures are reported as errno values (0 for success) rather than Status,
// because every caller branches on the kind of failure: an absent path
// (ENOENT) is an ordinary state of a followed log, anything else is not.
// All functions are safe to call from any thread; EINTR is retried.
#ifndef SURICATA_UTIL_FILE_H_
#define SURICATA_UTIL_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane {

// What the follower needs of a file's status.
struct FileInfo {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  mode_t mode = 0;       // st_mode: the file type and permission bits

  // Same device and inode number: the same file, whatever its name now.
  bool SameFile(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Status of `path`, following symbolic links.
int StatPath(const std::string& path, FileInfo* info);
// Status of an open descriptor.
int StatFd(int fd, FileInfo* info);

// Owns one file descriptor; closes it when destroyed or reset.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` read-only (close-on-exec) into *fd. The open does not wait
// for anything (a named pipe without a writer, a device that is slow to
// open): check the file's type with StatFd before reading from it.
int OpenForReading(const std::string& path, ScopedFd* fd);

// What kind of file `mode` (st_mode) names, e.g. "a directory".
std::string FileTypeText(mode_t mode);

// One read() of up to `cap` bytes: *n is 0 at the end of the data.
int ReadSome(int fd, char* buf, size_t cap, size_t* n);

// lseek(); *pos is the resulting offset from the start of the file.
int Seek(int fd, int64_t offset, int whence, int64_t* pos);

// Reads the whole of the regular file `path` into *text: EINVAL when the
// path names anything else (a FIFO, a device such as /dev/zero; the open
// never waits for a writer), EFBIG when it holds more than `max_bytes`.
int ReadRegularFile(const std::string& path, size_t max_bytes, std::string* text);

// The C library's text for an errno value, e.g. "Permission denied".
std::string ErrnoText(int err);

}  // namespace quorvane

#endif  // SURICATA_UTIL_FILE_H_
