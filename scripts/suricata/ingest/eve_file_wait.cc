/*
 * Polls the file system at start-up and turns the outcome of the first look into a start position.
 * Both waits share one rule: the end if the first look succeeded, otherwise offset 0 from the
 * start. The pattern wait takes each look through MatchingFiles and also passes back the
 * identities found.
 */
#include "ingest/eve_file_wait.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/metrics.h"

namespace quorvane {

Follower::StartPosition WaitForEveFile(const std::string& path) {
  bool waited = false;
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    Metrics::Get().FollowerWaiting();
    sleep(1);
    waited = true;
  }
  if (!S_ISREG(st.st_mode)) waited = true;
  return {0, waited ? Follower::Whence::kStart : Follower::Whence::kEnd};
}

std::vector<FolderEntry> MatchingFiles(const NamePattern& pattern) {
  std::vector<FolderEntry> out;
  if (pattern.kind() != NamePattern::Kind::kPattern) return out;
  DIR* dir = opendir(pattern.folder().c_str());
  if (dir == nullptr) return out;
  while (const struct dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!pattern.Matches(name)) continue;
    FolderEntry entry{std::string(name), {}};
    // An entry can vanish between readdir and this check; the failed status then just leaves it
    // out.
    if (StatPath(pattern.PathOf(name), &entry.info) == 0 && S_ISREG(entry.info.mode)) {
      out.push_back(std::move(entry));
    }
  }
  closedir(dir);
  return out;
}

Follower::StartPosition WaitForEveFiles(const NamePattern& pattern,
                                        std::vector<LineEnd>* at_start) {
  // Cleared ahead of every return, so a caller's old entries never survive and the list is filled
  // only with kEnd.
  at_start->clear();
  if (pattern.kind() != NamePattern::Kind::kPattern) return {0, Follower::Whence::kStart};
  bool waited = false;
  std::vector<FolderEntry> found;
  while ((found = MatchingFiles(pattern)).empty()) {
    Metrics::Get().FollowerWaiting();
    sleep(1);
    waited = true;
  }
  if (waited) return {0, Follower::Whence::kStart};
  for (const FolderEntry& e : found) {
    at_start->push_back(
        {static_cast<uint64_t>(e.info.device), static_cast<uint64_t>(e.info.inode), 0});
  }
  return {0, Follower::Whence::kEnd};
}

}  // namespace quorvane
