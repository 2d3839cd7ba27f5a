// FileIdentity: what tells a followed file apart from every other file, also
// across a restart of the loader: its device and inode, and a fingerprint of
// its first line, so that an inode the file system gave to a new file, or a
// file rewritten in place, is not taken for the file that was followed.
//
// Plain values and functions of the caller's thread; the functions read the
// files they are given and keep nothing.
#ifndef SURICATA_UTIL_FILE_IDENTITY_H_
#define SURICATA_UTIL_FILE_IDENTITY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// The most bytes of the first line that the fingerprint covers.
inline constexpr size_t kFingerprintBytes = 1024;

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t fingerprint = 0;        // FNV-1a 64 of the first fingerprint_bytes bytes
  uint32_t fingerprint_bytes = 0;  // 0: the file had no complete first line (no fingerprint)
  bool operator==(const FileIdentity&) const = default;
};

// A place in a file: just past a line feed of the file `file`.
struct FilePlace {
  FileIdentity file;
  int64_t offset = 0;
  bool operator==(const FilePlace&) const = default;
};

// FNV-1a, 64 bits, of `bytes`.
uint64_t Fnv1a64(std::string_view bytes);

// The fingerprint of a file that starts with `first_line_with_feed`: the
// bytes through its first line feed, or its first kFingerprintBytes bytes
// when that line is longer. No fingerprint (fingerprint_bytes 0) when the
// text is shorter than kFingerprintBytes and holds no line feed: a first
// line still being written would hash differently once complete.
void SetFingerprint(std::string_view first_line_with_feed, FileIdentity* id);

// The identity and size of the open regular file `fd` (fstat, then a pread
// of up to kFingerprintBytes from offset 0; the file offset is not moved).
// Returns an errno value, 0 on success; EINVAL when `fd` is not a regular
// file.
int IdentifyOpenFile(int fd, FileIdentity* id, int64_t* size);

// The same for `path`, opened read-only without waiting (O_NONBLOCK, so a
// named pipe at the path cannot hold the caller) and checked to be a regular
// file before anything is read.
int IdentifyFile(const std::string& path, FileIdentity* id, int64_t* size);

// Whether the file `fd` starts with the content fingerprinted in `want`:
// its first want.fingerprint_bytes bytes hash to want.fingerprint. False
// when `want` has no fingerprint or the file is shorter, or cannot be read.
bool SameContentStart(int fd, const FileIdentity& want);

}  // namespace quorvane

#endif  // SURICATA_UTIL_FILE_IDENTITY_H_
