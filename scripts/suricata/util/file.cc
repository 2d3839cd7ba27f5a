/*
 * Wraps stat, open, read and lseek so that each call returns 0 or the errno value and hands its
 * result back through a pointer. ReadRegularFile chains the others: it opens without waiting,
 * checks the type on the open descriptor, then reads in chunks until the end or the size limit.
 * ScopedFd closes the descriptor on every return path.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane {

namespace {

void FillInfo(const struct stat& st, FileInfo* info) {
  info->device = st.st_dev;
  info->inode = st.st_ino;
  info->size = static_cast<int64_t>(st.st_size);
  // Widened before the multiplication so that the product is computed in 64 bits: 2 s and 5 ns
  // become 2000000005.
  info->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info->mode = st.st_mode;
}

}  // namespace

int StatPath(const std::string& path, FileInfo* info) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  FillInfo(st, info);
  return 0;
}

int StatFd(int fd, FileInfo* info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  FillInfo(st, info);
  return 0;
}

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held: its number would be kept after the close.
void ScopedFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int OpenForReading(const std::string& path, ScopedFd* fd) {
  for (;;) {
    int r = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (r >= 0) {
      // Reads of a regular file never wait anyway; clear the flag so that a
      // descriptor of another kind, should a caller read it, behaves as usual.
      const int flags = fcntl(r, F_GETFL);
      if (flags >= 0) fcntl(r, F_SETFL, flags & ~O_NONBLOCK);
      // Reached only on success, so a failed open leaves whatever descriptor *fd held before open
      // and in place.
      fd->Reset(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int ReadSome(int fd, char* buf, size_t cap, size_t* n) {
  for (;;) {
    ssize_t r = read(fd, buf, cap);
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int Seek(int fd, int64_t offset, int whence, int64_t* pos) {
  off_t r = lseek(fd, static_cast<off_t>(offset), whence);
  if (r < 0) return errno;
  *pos = static_cast<int64_t>(r);
  return 0;
}

int ReadRegularFile(const std::string& path, size_t max_bytes, std::string* text) {
  ScopedFd fd;
  if (int err = OpenForReading(path, &fd)) return err;
  FileInfo info;
  if (int err = StatFd(fd.get(), &info)) return err;
  // Checked on the descriptor rather than the path, so the file tested is the one read even if the
  // path is replaced meanwhile. *text is still untouched on this return.
  if (!S_ISREG(info.mode)) return EINVAL;
  text->clear();
  char buf[4096];
  for (;;) {
    size_t n = 0;
    if (int err = ReadSome(fd.get(), buf, sizeof buf, &n)) return err;
    if (n == 0) return 0;
    text->append(buf, n);
    // The limit is tested after appending. With max_bytes 4096, a file of 4096 bytes passes and
    // one of 4097 fails on its second read; *text then keeps what was read, which can exceed the
    // limit by up to one buffer.
    if (text->size() > max_bytes) return EFBIG;  // also a file that grows as it is read
  }
}

std::string FileTypeText(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a named pipe";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
  }
  return "a file of unknown type";
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

}  // namespace quorvane
