#include "util/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = StatusThrottle::Clock;

TEST(StatusThrottle, AtMostOncePerIntervalLatestWins) {
  StatusThrottle t(1s);
  const Clock::time_point t0 = Clock::time_point() + 100s;
  struct Step {
    Clock::duration at;
    const char* offer;  // nullptr: only ask what is due
    const char* sent;   // what goes out at that moment, nullptr: nothing
    bool pending_after;
  } steps[] = {
      {0ms, "a", "a", false},       // the first goes at once
      {200ms, "b", nullptr, true},  // within the second: kept back
      {400ms, "c", nullptr, true},  // replaces b
      {999ms, nullptr, nullptr, true}, {1000ms, nullptr, "c", false},  // due a second after a
      {1500ms, "d", nullptr, true},  // a second after c, not after a
      {2100ms, "e", "e", false},     // once due, an offer goes at once
      {5000ms, "f", "f", false},       {5000ms, nullptr, nullptr, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count());
    const Clock::time_point now = t0 + s.at;
    std::optional<std::string> out = s.offer ? t.Offer(s.offer, now) : t.TakeDue(now);
    if (s.sent) {
      EXPECT_EQ(out.value_or("(nothing)"), s.sent);
    } else {
      EXPECT_FALSE(out.has_value()) << *out;
    }
    EXPECT_EQ(t.pending(), s.pending_after);
  }
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  NotifySocket() {
    char tmpl[] = "/tmp/notify-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next datagram; "" if none comes within a minute.
  std::string Next() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ServiceNotifier, SendsEachNoticeToTheSocket) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  ScopedEnv env("NOTIFY_SOCKET", manager.path().c_str());
  ServiceNotifier notifier;
  ASSERT_TRUE(notifier.enabled());

  notifier.Ready();
  EXPECT_EQ(manager.Next(), "READY=1");
  // A line feed in the text must not add an assignment of its own.
  notifier.Status("following /x\nREADY=1");
  EXPECT_EQ(manager.Next(), "STATUS=following /x\\nREADY=1");
  // Offered within the second: the latest is sent once it is due (on a
  // machine slow enough to let the second pass, b goes first).
  notifier.Status("b");
  notifier.Status("c");
  std::string got = manager.Next();
  if (got == "STATUS=b") got = manager.Next();
  EXPECT_EQ(got, "STATUS=c");
  notifier.Stopping();
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  notifier.ExtendTimeout(90s);
  EXPECT_EQ(manager.Next(), "EXTEND_TIMEOUT_USEC=90000000");
}

TEST(ServiceNotifier, DoesNothingWithoutNotifySocket) {
  ScopedEnv env("NOTIFY_SOCKET", nullptr);
  ServiceNotifier notifier;
  EXPECT_FALSE(notifier.enabled());
  notifier.Ready();
  notifier.Status("x");
  notifier.Stopping();
  notifier.ExtendTimeout(1s);
}

}  // namespace
}  // namespace quorvane
