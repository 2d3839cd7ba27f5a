// What /proc tells about another process of this machine, for tests that
// wait on a fact about the loader rather than on a guessed duration: how
// far it has read a file, and whether all of its threads sleep. Plain
// functions of the caller's thread; each call is one fresh look.
#ifndef TESTS_SUPPORT_PROCESS_STATE_H_
#define TESTS_SUPPORT_PROCESS_STATE_H_

#include <sys/types.h>

#include <map>
#include <string>

namespace e2e {

// The read position of the descriptor through which process `pid` holds
// `path` open (the largest, if several), or -1 when it holds none.
off_t ReadPosition(pid_t pid, const std::string& path);

// One look at one thread: its scheduler state letter ('S' asleep, 'R'
// running or runnable, ...) and how often it has been switched out so far.
struct ThreadLook {
  char state = '?';
  long long switches = -1;
  bool operator==(const ThreadLook&) const = default;
};

// Every thread of process `pid`, by thread id; empty once it is gone.
std::map<pid_t, ThreadLook> LookAtThreads(pid_t pid);

// True when every thread of the looks is asleep.
bool AllAsleep(const std::map<pid_t, ThreadLook>& looks);

}  // namespace e2e

#endif  // TESTS_SUPPORT_PROCESS_STATE_H_
