// Peer check: who owns the server's end of a TCP connection on this host.
//
// Used by Connection::Open (store/connection.cc) on the dialing thread,
// once the link to the database is up and before the client has sent a
// byte on it: anyone may listen on the database's port while the server is
// down, and whatever is sent to such a listener is lost. The check reads
// the kernel's socket tables (/proc/self/net/tcp and tcp6: a unit with
// ProcSubset=pid has no /proc/net, but still its own process's view); the
// parsing of one table line is a pure function. The only state is the account name read at
// installation and the last refusal logged.
//
// The server's end passes when its socket belongs to root or to the
// database server's account: "mysql", or the account named by the
// environment variable QUORVANE_EVE_LOADER_DB_ACCOUNT as the process
// started (InstallPeerCheck reads it before the credentials file is
// loaded, so that file cannot name one).
#ifndef SURICATA_STORE_PEER_CHECK_H_
#define SURICATA_STORE_PEER_CHECK_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

struct st_mysql;

namespace quorvane {

// Hooks the check into the client library's reads and reads the server's
// account from the environment. Called once, by InitClientLibrary, right
// after the library has started; returns non-zero on failure.
int InstallPeerCheck();

// The check of one dial, made around mysql_real_connect on the dialing
// thread: the library's first read from the link (the server's greeting,
// which comes before the client sends anything) runs CheckServerPeer, and
// a refused link is shut there, so the log-in never goes out.
class PeerCheckedDial {
 public:
  explicit PeerCheckedDial(st_mysql* mysql);
  ~PeerCheckedDial();
  PeerCheckedDial(const PeerCheckedDial&) = delete;
  PeerCheckedDial& operator=(const PeerCheckedDial&) = delete;

  // After mysql_real_connect: the refusal, or OK. A dial that connected
  // without a read (no library does so today) is checked now, still before
  // the first statement. A refusal other than the last one logged is
  // logged once: a retrying writer dials again and again while the same
  // listener holds the port.
  Status Outcome(bool connected);

  // Called from the library's read hook.
  static void OnRead(int mode, st_mysql* mysql);

 private:
  void Check();

  st_mysql* const mysql_;
  PeerCheckedDial* const outer_;
  bool checked_ = false;
  Status verdict_;
};

// An address and port as the socket tables list them. IPv4 addresses are
// held in their IPv4-mapped IPv6 form (::ffff:a.b.c.d), so that a
// connection made to 127.0.0.1 and accepted by a dual-stack listener
// (listed in tcp6) compares equal to the same connection seen from the
// client's IPv4 socket (listed in tcp).
struct SocketEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

// "127.0.0.1:3306" for a mapped IPv4 address, "[::1]:3306" otherwise.
std::string EndpointText(const SocketEndpoint& e);

// One socket of a socket table (/proc/self/net/tcp or tcp6).
struct SocketTableRow {
  SocketEndpoint local;
  SocketEndpoint remote;
  unsigned state = 0;  // the kernel's TCP state number
  uint32_t uid = 0;    // the owner of the socket
};

// TCP states as the tables number them.
inline constexpr unsigned kTcpEstablished = 0x01;
inline constexpr unsigned kTcpListen = 0x0A;

// Parses one line of either table (the width of its addresses tells which).
// Returns false for the header line and for anything malformed. Addresses
// are read as the kernel writes them: each 32-bit word in the host's own
// byte order.
bool ParseSocketTableLine(std::string_view line, SocketTableRow* row);

// The endpoints of the connected socket `fd`: ours and the server's.
Status ConnectedEndpoints(int fd, SocketEndpoint* ours, SocketEndpoint* server);

// The owner of the server's end of the established connection between
// `ours` and `server`, looked up in `tables` (paths of socket tables).
// kNotFound when no table lists that end as an established socket: an
// end that has already been closed is listed, if at all, without its owner.
Result<uint32_t> ServerEndOwner(const SocketEndpoint& ours, const SocketEndpoint& server,
                                std::span<const std::string> tables);

// The accounts a server end may belong to: root, and `account` when this
// host has such a user.
std::vector<uint32_t> AllowedServerUids(const std::string& account);

// Checks the server's end of the connected socket `fd`: OK when its owner
// is one of `allowed`; otherwise kUnavailable, with a message that says
// what was found and that nothing goes to it. `account` names the server's
// account in that message.
Status CheckServerPeer(int fd, std::span<const uint32_t> allowed, std::string_view account);

}  // namespace quorvane

#endif  // SURICATA_STORE_PEER_CHECK_H_
