/*
 * Tests the peer check from the bottom up: literal table lines first, then real loopback sockets
 * looked up in the live kernel tables, then a whole dial against a child process that plays the
 * database. LoopbackLink keeps both ends of a connection in one process, so the expected owner is
 * that process's own effective uid. StandIn puts the server's end under a chosen uid and reports
 * over a pipe, first its port and later the bytes it got. The tests that need another uid or a
 * mount skip themselves unless run as root.
 */
#include "store/peer_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "store/connection.h"
#include "support/mysql_wire.h"
#include "util/file.h"

namespace quorvane {
namespace {

// Tries IPv4 first and IPv6 only when that fails; text that is neither fails the test but still
// yields an endpoint. The port is in host order, as a plain number.
SocketEndpoint Endpoint(const char* text, uint16_t port) {
  SocketEndpoint e;
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    e.address[10] = e.address[11] = 0xff;
    memcpy(e.address.data() + 12, &v4, 4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, e.address.data()), 1) << text;
  }
  e.port = port;
  return e;
}

// Lines as a little-endian host's kernel writes them.
TEST(ParseSocketTableLineTest, ReadsTheKernelsLines) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
  struct Case {
    const char* name;
    const char* line;
    bool ok;
    SocketTableRow want;
  };
  // Ports, unlike addresses, are plain hexadecimal numbers: 0CEA is 3306. The uid is the second
  // field after the timer pair, 106 in the listener's line, and the last two malformed lines break
  // off before it or spoil it.
  const Case cases[] = {
      {"header",
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt",
       false,
       {}},
      {"IPv4 listener",
       "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   106        0 "
       "2115 1 00000000156aa7d7 100 0 0 10 0",
       true,
       {Endpoint("127.0.0.1", 3306), Endpoint("0.0.0.0", 0), kTcpListen, 106}},
      {"IPv4 server end of a connection",
       "  12: 0100007F:0CEA 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000 65534        0 "
       "99 1 0000000000000000 20 4 30 10 -1",
       true,
       {Endpoint("127.0.0.1", 3306), Endpoint("127.0.0.1", 0xA1B2), kTcpEstablished, 65534}},
      {"IPv6 loopback",
       "   3: 00000000000000000000000001000000:0CEA 00000000000000000000000001000000:C000 01 "
       "00000000:00000000 00:00000000 00000000     0        0 7 1 0 20 4 30 10 -1",
       true,
       {Endpoint("::1", 3306), Endpoint("::1", 0xC000), kTcpEstablished, 0}},
      {"IPv4-mapped in tcp6 equals the IPv4 form",
       "   4: 0000000000000000FFFF00000100007F:0CEA 0000000000000000FFFF00000100007F:C001 01 "
       "00000000:00000000 00:00000000 00000000   107        0 8 1 0 20 4 30 10 -1",
       true,
       {Endpoint("127.0.0.1", 3306), Endpoint("127.0.0.1", 0xC001), kTcpEstablished, 107}},
      {"address of another width",
       "   0: 0100007:0CEA 00000000:0000 0A 0:0 00:0 0 0 0 1",
       false,
       {}},
      {"port of another width", "   0: 0100007F:CEA 00000000:0000 0A 0:0 00:0 0 0 0 1", false, {}},
      {"not hex", "   0: 0100007G:0CEA 00000000:0000 0A 0:0 00:0 0 0 0 1", false, {}},
      {"cut before the uid", "   0: 0100007F:0CEA 00000000:0000 0A 0:0 00:0 0", false, {}},
      {"uid not a number", "   0: 0100007F:0CEA 00000000:0000 0A 0:0 00:0 0 x 0 1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketTableRow row;
    ASSERT_EQ(ParseSocketTableLine(c.line, &row), c.ok);
    if (!c.ok) continue;
    // Comparing the texts first makes a failure print both addresses; the equality below would
    // only report false.
    EXPECT_EQ(EndpointText(row.local), EndpointText(c.want.local));
    EXPECT_TRUE(row.local == c.want.local);
    EXPECT_TRUE(row.remote == c.want.remote);
    EXPECT_EQ(row.state, c.want.state);
    EXPECT_EQ(row.uid, c.want.uid);
  }
}

TEST(EndpointTextTest, WritesBothFamilies) {
  EXPECT_EQ(EndpointText(Endpoint("127.0.0.1", 3306)), "127.0.0.1:3306");
  EXPECT_EQ(EndpointText(Endpoint("::1", 3306)), "[::1]:3306");
}

// A listener on the loopback, and one connection to it from here.
struct LoopbackLink {
  ScopedFd listener, client, server;

  // A constructor cannot return an error, so a failed step records a test failure and leaves
  // `server` unset; callers must check server.valid() before using the link.
  explicit LoopbackLink(int family) {
    listener.Reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a{};
    socklen_t n = 0;
    if (family == AF_INET6) {  // dual-stack: the IPv4 client lands in tcp6
      int off = 0;
      // Set explicitly because the default is a system setting; with the option on, the IPv4
      // client below could not connect.
      setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      in6.sin6_family = AF_INET6;
      // The wildcard address is needed here: a listener bound to ::1 would not take a connection
      // made to 127.0.0.1.
      in6.sin6_addr = in6addr_any;
      n = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(a);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      n = sizeof in;
    }
    // The port in `a` is still zero, so bind picks a free one, and getsockname writes it back into
    // `a` for the client to dial.
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "listen: " << ErrnoText(errno);
      return;
    }
    const uint16_t port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                                   : reinterpret_cast<sockaddr_in&>(a).sin_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One thread can play both sides, since the kernel completes the connection from the listen
    // queue and connect returns before accept is called.
    client.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "connect: " << ErrnoText(errno);
      return;
    }
    server.Reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

TEST(CheckServerPeerTest, FindsTheOwnerOfTheServersEnd) {
  const uint32_t me = geteuid();
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 listener" : "dual-stack listener");
    LoopbackLink link(family);
    ASSERT_TRUE(link.server.valid());
    const uint32_t mine[] = {me};
    Status st = CheckServerPeer(link.client.get(), mine, "mysql");
    EXPECT_TRUE(st.ok()) << st.message();

    // The list is taken literally: run as root, it holds only uid 1, and the socket owned by uid 0
    // must still be refused.
    const uint32_t others[] = {me + 1};
    st = CheckServerPeer(link.client.get(), others, "mysql");
    EXPECT_TRUE(st.IsUnavailable());
    SocketEndpoint ours, server;
    ASSERT_TRUE(ConnectedEndpoints(link.client.get(), &ours, &server).ok());
    EXPECT_EQ(st.message(), "database peer on " + EndpointText(server) + " is owned by uid " +
                                std::to_string(me) +
                                ", not by root or the database server's account mysql; not "
                                "sending to it");

    // Once the server has closed its end, the kernel lists that end
    // without its owner: no verdict but a refusal.
    link.server.Reset();
    link.listener.Reset();
    // The list is the one that passed above, so only the closed end can change the result.
    st = CheckServerPeer(link.client.get(), mine, "mysql");
    EXPECT_TRUE(st.IsUnavailable());
    EXPECT_NE(st.message().find("cannot tell who owns the database peer on"), std::string::npos)
        << st.message();
  }
}

// The unit mounts /proc with subset=pid, which hides /proc/net: the tables
// must still be found there.
TEST(CheckServerPeerTest, FindsTheTablesUnderProcSubsetPid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount /proc";
  // The namespace and the mount are made in a child, so that the test process keeps its own /proc.
  pid_t pid = fork();
  if (pid == 0) {
    // Order matters: the mounts are made private before /proc is mounted, or the new one could
    // propagate out of this namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("proc", "/proc", "proc", 0, "subset=pid") != 0) {
      // 77 tells the parent that the setup was impossible, which is a skip, as opposed to 1, a
      // failed check. A test failure recorded in the child is not seen by the parent; only the
      // exit code is.
      _exit(77);
    }
    LoopbackLink link(AF_INET);
    const uint32_t mine[] = {static_cast<uint32_t>(geteuid())};
    _exit(link.server.valid() && CheckServerPeer(link.client.get(), mine, "mysql").ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount /proc with subset=pid here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AllowedServerUidsTest, RootAndTheAccountWhenItExists) {
  EXPECT_EQ(AllowedServerUids("no-such-account-here"), std::vector<uint32_t>{0});
  // Root is already in the list and must not appear twice.
  EXPECT_EQ(AllowedServerUids("root"), std::vector<uint32_t>{0});
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody here";
  EXPECT_EQ(AllowedServerUids("nobody"), (std::vector<uint32_t>{0, nobody->pw_uid}));
}

// The server's first packet, as a server that offers mysql_native_password
// and no TLS sends it.
std::string Greeting() {
  return MysqlPacket(
      0, GreetingPayload("5.5.5-10.11.0-standin", "0123456789abcdefghij", "mysql_native_password"));
}

// A stand-in server in a child process of the given uid on an ephemeral
// loopback port: it greets as the server would, then counts every byte it
// receives until the client goes away.
struct StandIn {
  pid_t pid = -1;
  uint16_t port = 0;
  int report = -1;  // the child writes its count here at the end

  // The parent's read of the port blocks until the child is listening, so a caller may dial as
  // soon as this returns. A port of 0 means the child did not get that far.
  explicit StandIn(uid_t uid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Built before fork: the child only makes system calls.
    std::string packet = Greeting();
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The group goes first, because after setuid the child no longer has the right to change it.
      // Both come before the socket is made, so that the socket belongs to `uid`.
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
      int l = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      if (bind(l, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(l, 4) != 0 ||
          getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        _exit(3);
      }
      uint16_t p = ntohs(a.sin_port);
      if (write(fds[1], &p, sizeof p) != sizeof p) _exit(4);
      int c = accept(l, nullptr, nullptr);
      if (c < 0 || write(c, packet.data(), packet.size()) < 0) _exit(5);
      long long got = 0;
      char buf[4096];
      pollfd pf{c, POLLIN, 0};
      // The client either logs in, and is then dropped, or closes.
      while (poll(&pf, 1, 10000) == 1) {
        ssize_t r = read(c, buf, sizeof buf);
        // A client that closes gives 0 here and leaves the count at 0; a log-in makes it positive.
        if (r <= 0) break;
        got += r;
        break;
      }
      // The count fits in the pipe's buffer, so the child can exit before the parent reads it.
      if (write(fds[1], &got, sizeof got) != sizeof got) _exit(6);
      _exit(0);
    }
    // Without this the parent would hold a write end itself, and its reads would block for ever if
    // the child died early, instead of seeing end of file.
    close(fds[1]);
    report = fds[0];
    if (pid < 0 || read(report, &port, sizeof port) != sizeof port) port = 0;
  }

  // Bytes the stand-in received; -1 when it failed.
  long long Received() {
    // Call once, after the dial is over: it waits for the child's count, reaps the child and
    // closes the pipe.
    long long got = -1;
    if (read(report, &got, sizeof got) != sizeof got) got = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    close(report);
    return got;
  }
};

// The whole path through the connection code: what listens under another
// account gets nothing, not even the log-in, and the refusal says why; what
// listens under the allowed account gets the log-in as before.
TEST(CheckServerPeerTest, ConnectionSendsNothingToAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen under another uid";
  struct Case {
    uid_t uid;
    bool refused;
  };
  for (const Case& c : {Case{65534, true}, Case{0, false}}) {
    SCOPED_TRACE("stand-in of uid " + std::to_string(c.uid));
    StandIn standin(c.uid);
    ASSERT_NE(standin.port, 0);
    ConnectionSettings s;
    s.port = standin.port;
    s.user = "loader";
    s.password = "secret";
    Result<std::unique_ptr<Connection>> conn = Connection::Open(s);
    // Neither dial can succeed, since the child never answers a log-in. Both end as kUnavailable,
    // so the message and the byte count must tell them apart.
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.status().IsUnavailable()) << conn.status().message();
    const std::string why =
        "database peer on 127.0.0.1:" + std::to_string(standin.port) + " is owned by uid 65534";
    // rfind from position 0 tests for a prefix. `why` names uid 65534 in both cases, so for the
    // child running as root it must not match.
    EXPECT_EQ(conn.status().message().rfind(why, 0) == 0, c.refused) << conn.status().message();
    const long long received = standin.Received();
    if (c.refused) {
      // Exactly 0, since -1 would mean that the child failed and its count proves nothing.
      EXPECT_EQ(received, 0);
    } else {
      EXPECT_GT(received, 0);
    }
  }
}

}  // namespace
}  // namespace quorvane
