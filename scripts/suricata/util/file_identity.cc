#include "util/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/file.h"

namespace quorvane {

namespace {

// pread()s until `cap` bytes from offset 0 are in `buf` or the file ends;
// *n is how many were read.
int ReadStart(int fd, char* buf, size_t cap, size_t* n) {
  size_t got = 0;
  while (got < cap) {
    const ssize_t r = pread(fd, buf + got, cap - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  *n = got;
  return 0;
}

}  // namespace

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

void SetFingerprint(std::string_view first_line_with_feed, FileIdentity* id) {
  std::string_view start = first_line_with_feed.substr(0, kFingerprintBytes);
  const size_t feed = start.find('\n');
  if (feed != std::string_view::npos) {
    start = start.substr(0, feed + 1);
  } else if (start.size() < kFingerprintBytes) {
    id->fingerprint = 0;
    id->fingerprint_bytes = 0;
    return;
  }
  id->fingerprint = Fnv1a64(start);
  id->fingerprint_bytes = static_cast<uint32_t>(start.size());
}

int IdentifyOpenFile(int fd, FileIdentity* id, int64_t* size) {
  FileInfo info;
  if (int err = StatFd(fd, &info)) return err;
  if (!S_ISREG(info.mode)) return EINVAL;
  char buf[kFingerprintBytes];
  size_t n = 0;
  if (int err = ReadStart(fd, buf, sizeof buf, &n)) return err;
  FileIdentity found;
  found.device = static_cast<uint64_t>(info.device);
  found.inode = static_cast<uint64_t>(info.inode);
  SetFingerprint(std::string_view(buf, n), &found);
  *id = found;
  *size = info.size;
  return 0;
}

int IdentifyFile(const std::string& path, FileIdentity* id, int64_t* size) {
  // OpenForReading opens with O_NONBLOCK and clears it once open; the type
  // is checked by IdentifyOpenFile before the first read.
  ScopedFd fd;
  if (int err = OpenForReading(path, &fd)) return err;
  return IdentifyOpenFile(fd.get(), id, size);
}

bool SameContentStart(int fd, const FileIdentity& want) {
  if (want.fingerprint_bytes == 0 || want.fingerprint_bytes > kFingerprintBytes) return false;
  char buf[kFingerprintBytes];
  size_t n = 0;
  if (ReadStart(fd, buf, want.fingerprint_bytes, &n) != 0) return false;
  if (n != want.fingerprint_bytes) return false;
  return Fnv1a64(std::string_view(buf, n)) == want.fingerprint;
}

}  // namespace quorvane
