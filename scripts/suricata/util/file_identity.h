// FileIdentity: tells a followed file apart from others, by device and
// inode and by a fingerprint of its first line, so that a reused inode or a
// file rewritten in place is not taken for the one that was followed.
// Plain functions over values and descriptors; safe from any thread.
#ifndef SURICATA_UTIL_FILE_IDENTITY_H_
#define SURICATA_UTIL_FILE_IDENTITY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr size_t kFingerprintBytes = 1024;

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t fingerprint = 0;        // FNV-1a 64 of the first fingerprint_bytes bytes
  uint32_t fingerprint_bytes = 0;  // 0: the file had no complete first line (no fingerprint)
  bool operator==(const FileIdentity&) const = default;
};

// The fingerprint of a file whose first line is `first_line_with_feed` (with
// its line feed; only its first kFingerprintBytes bytes count).
void SetFingerprint(std::string_view first_line_with_feed, FileIdentity* id);

// The identity of the open regular file `fd` (fstat, then a pread of up to
// kFingerprintBytes from offset 0). errno value, 0 on success.
int IdentifyOpenFile(int fd, FileIdentity* id, int64_t* size);

// The same for `path` (opened read-only, O_NONBLOCK|O_CLOEXEC, checked to be
// a regular file first).
int IdentifyFile(const std::string& path, FileIdentity* id, int64_t* size);

// Whether the file `fd` holds the content fingerprinted in `want` (its
// first want.fingerprint_bytes bytes hash to want.fingerprint): false when
// want has no fingerprint.
bool SameContentStart(int fd, const FileIdentity& want);

}  // namespace quorvane

#endif  // SURICATA_UTIL_FILE_IDENTITY_H_
