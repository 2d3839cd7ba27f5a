/*
 * Builds a file's identity from fstat and a hash of its opening bytes, and later checks whether an
 * open file still begins with the hashed content. IdentifyFile opens a path and passes the
 * descriptor to IdentifyOpenFile; SameContentStart rereads as many bytes as the stored identity
 * counted and hashes them the same way. Reads go through pread, so a descriptor shared with a
 * reader keeps its offset.
 */
#include "util/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/file.h"

namespace quorvane {

namespace {

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 14695981039346656037ULL;
  for (const char c : bytes) {
    // Without the cast, a byte above 0x7f would be sign-extended where char is signed and change
    // the upper bits of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Up to `n` bytes from offset 0 of `fd` into *out. errno value.
int ReadStart(int fd, size_t n, std::string* out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, out->data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    // End of file before `n` bytes is no error; the resize below trims *out to what was there, and
    // callers judge by its size.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out->resize(got);
  return 0;
}

}  // namespace

void SetFingerprint(std::string_view first_line_with_feed, FileIdentity* id) {
  const std::string_view counted = first_line_with_feed.substr(0, kFingerprintBytes);
  id->fingerprint = Fnv1a64(counted);
  id->fingerprint_bytes = static_cast<uint32_t>(counted.size());
}

int IdentifyOpenFile(int fd, FileIdentity* id, int64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  *id = FileIdentity();
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  *size = static_cast<int64_t>(st.st_size);
  std::string start;
  if (const int err = ReadStart(fd, kFingerprintBytes, &start); err != 0) return err;
  const size_t feed = start.find('\n');
  if (feed != std::string::npos) {
    // The feed itself is included: for a 12-byte first line ending in a feed at index 11, 12 bytes
    // are passed on. A shorter start without a feed takes neither branch and keeps
    // fingerprint_bytes at 0.
    SetFingerprint(std::string_view(start).substr(0, feed + 1), id);
  } else if (start.size() == kFingerprintBytes) {
    SetFingerprint(start, id);
  }
  return 0;
}

int IdentifyFile(const std::string& path, FileIdentity* id, int64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  // Keeps pipes and devices from being opened at all; IdentifyOpenFile repeats the check on the
  // descriptor in case the path changed in between.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  const ScopedFd owned(fd);
  return IdentifyOpenFile(fd, id, size);
}

bool SameContentStart(int fd, const FileIdentity& want) {
  if (want.fingerprint_bytes == 0) return false;
  std::string start;
  if (ReadStart(fd, want.fingerprint_bytes, &start) != 0) return false;
  return start.size() == want.fingerprint_bytes && Fnv1a64(start) == want.fingerprint;
}

}  // namespace quorvane
