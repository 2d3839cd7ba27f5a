/*
 * Finds out which local user owns the server's end of a database connection and cuts the link
 * unless that is root or the configured account. InstallPeerCheck registers a callback with the
 * client library and must run before the first dial. A PeerCheckedDial then marks the dial in
 * progress on its thread, and the first read on that connection triggers the check. The check
 * takes both addresses from the socket and looks for the matching row in the kernel's TCP tables.
 * Outcome returns the verdict and logs a refusal.
 */
#include "store/peer_check.h"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "util/file.h"
#include "util/log.h"
#include "util/thread_annotations.h"

// Exported by Connector/C since 3.0, declared in none of its installed
// headers: registers a function called after every read and write of any
// link, with the connection it belongs to.
// NOLINTNEXTLINE(readability-identifier-naming): the client library's own name.
extern "C" int ma_pvio_register_callback(my_bool register_callback,
                                         void (*callback)(int mode, MYSQL* mysql,
                                                          const unsigned char* buffer,
                                                          size_t length));

namespace quorvane {
namespace {

// The prefix of an IPv4-mapped IPv6 address (::ffff:a.b.c.d). IPv4 endpoints are stored in this
// form, so one seen as IPv4 on our socket equals the same one listed in the tcp6 table by a
// dual-stack server.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const SocketEndpoint& e) {
  return memcmp(e.address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// The next field of `line` separated by blanks, or empty at its end.
std::string_view NextField(std::string_view* line) {
  size_t start = line->find_first_not_of(' ');
  if (start == std::string_view::npos) {
    *line = {};
    return {};
  }
  size_t end = line->find(' ', start);
  if (end == std::string_view::npos) end = line->size();
  std::string_view field = line->substr(start, end - start);
  // The blank after the field stays in the line; the next call skips it.
  line->remove_prefix(end);
  return field;
}

template <typename T>
bool ParseNumber(std::string_view text, int base, T* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out, base);
  // The whole text must be digits: "12x" stops early and fails, and a number too large for T fails
  // through `ec`.
  return ec == std::errc() && p == end;
}

// "0100007F:0CEA" (IPv4) or 32 hex digits and a port (IPv6).
bool ParseEndpoint(std::string_view text, SocketEndpoint* e) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  // The port must be exactly four hex digits; "0CEA" gives 3306, already in host order.
  if (!ParseNumber(text.substr(colon + 1), 16, &e->port) || text.size() - colon - 1 != 4) {
    return false;
  }
  e->address = {};
  size_t first_word = 0;
  if (hex.size() == 8) {
    memcpy(e->address.data(), kMappedPrefix, sizeof kMappedPrefix);
    // An IPv4 address fills only the last of the four words, bytes 12 to 15, behind the mapped
    // prefix.
    first_word = 3;
  } else if (hex.size() != 32) {
    return false;
  }
  for (size_t i = 0; i * 8 < hex.size(); ++i) {
    uint32_t word = 0;
    if (!ParseNumber(hex.substr(i * 8, 8), 16, &word)) return false;
    // The kernel prints each 32-bit word of the address as a number in host byte order, so copying
    // the parsed word back restores the network-order bytes. On a little-endian host "0100007F"
    // becomes 7F 00 00 01, which is 127.0.0.1.
    memcpy(e->address.data() + 4 * (first_word + i), &word, 4);
  }
  return true;
}

// Gives the same form as ParseEndpoint, with mapped addresses and host-order ports, so the two can
// be compared with ==. False for any other family, such as a Unix socket.
bool FromSockaddr(const sockaddr_storage& s, SocketEndpoint* e) {
  e->address = {};
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    memcpy(e->address.data(), kMappedPrefix, sizeof kMappedPrefix);
    memcpy(e->address.data() + 12, &in.sin_addr, 4);
    e->port = ntohs(in.sin_port);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    memcpy(e->address.data(), &in6.sin6_addr, 16);
    e->port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

// Set once, by InstallPeerCheck, before any dial.
std::string g_server_account = "mysql";

// The dial in progress on this thread.
thread_local PeerCheckedDial* t_dial = nullptr;

void OnLinkIo(int mode, MYSQL* mysql, const unsigned char*, size_t) {
  PeerCheckedDial::OnRead(mode, mysql);
}

// Logs a refusal once, not at each retry, until the message changes. The last message is shared by
// all threads.
void LogRefusal(const Status& verdict) {
  static Mutex mu;
  static std::string last GUARDED_BY(mu);
  MutexLock l(&mu);
  if (verdict.ok()) {
    // After an accepted peer the same refusal counts as news and is logged again.
    last.clear();
  } else if (verdict.message() != last) {
    last = verdict.message();
    LogMessage(last);
  }
}

}  // namespace

int InstallPeerCheck() {
  // An empty variable counts as unset and keeps the default account.
  if (const char* account = getenv("QUORVANE_EVE_LOADER_DB_ACCOUNT");
      account != nullptr && account[0] != '\0') {
    g_server_account = account;
  }
  return ma_pvio_register_callback(1, OnLinkIo);
}

// Remembers the dial already in progress on this thread, if there is one, so dials can nest.
// Objects must therefore be destroyed on the thread that made them, in reverse order.
PeerCheckedDial::PeerCheckedDial(MYSQL* mysql) : mysql_(mysql), outer_(t_dial) { t_dial = this; }

PeerCheckedDial::~PeerCheckedDial() { t_dial = outer_; }

void PeerCheckedDial::OnRead(int mode, MYSQL* mysql) {
  PeerCheckedDial* d = t_dial;
  // The callback sees the traffic of every link, so all but the first read on this thread's own
  // dial is passed over.
  if (d == nullptr || d->checked_ || mode != 0 || mysql != d->mysql_) return;
  d->Check();
  // The library's next step, its log-in answer, then fails on the closed
  // link, and nothing has gone out.
  if (!d->verdict_.ok()) shutdown(mysql_get_socket(mysql), SHUT_RDWR);
}

void PeerCheckedDial::Check() {
  checked_ = true;
  verdict_ = CheckServerPeer(mysql_get_socket(mysql_), AllowedServerUids(g_server_account),
                             g_server_account);
}

Status PeerCheckedDial::Outcome(bool connected) {
  // A connection that came up without the callback having run a check is checked here, before the
  // caller gets to use it.
  if (connected && !checked_) Check();
  // A dial that failed before any check says nothing about the peer, so it must neither log nor
  // clear the last refusal.
  if (checked_) LogRefusal(verdict_);
  return verdict_;
}

std::string EndpointText(const SocketEndpoint& e) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (IsMapped(e)) {
    inet_ntop(AF_INET, e.address.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(e.port);
  }
  inet_ntop(AF_INET6, e.address.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(e.port);
}

// On false the row may be partly filled, so its fields count only after true.
bool ParseSocketTableLine(std::string_view line, SocketTableRow* row) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when
  //  retrnsmt   uid  timeout inode ..."
  std::string_view slot = NextField(&line);
  // Turns away the heading line, whose first field "sl" has no colon; a data row begins with one
  // like "0:".
  if (slot.size() < 2 || slot.back() != ':') return false;
  if (!ParseEndpoint(NextField(&line), &row->local)) return false;
  if (!ParseEndpoint(NextField(&line), &row->remote)) return false;
  if (!ParseNumber(NextField(&line), 16, &row->state)) return false;
  // Skips the queue sizes, the timer and the retransmit count, three fields by blanks. The uid
  // after them is decimal, unlike the hex state.
  for (int skip = 0; skip < 3; ++skip) {
    if (NextField(&line).empty()) return false;
  }
  return ParseNumber(NextField(&line), 10, &row->uid);
}

Status ConnectedEndpoints(int fd, SocketEndpoint* ours, SocketEndpoint* server) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    return Status::Unavailable(std::string("getsockname: ") + ErrnoText(errno));
  }
  if (!FromSockaddr(a, ours)) return Status::Unavailable("the database link is not TCP");
  // getsockname has overwritten `n` with the length it stored, so the full size is set again.
  n = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    return Status::Unavailable(std::string("getpeername: ") + ErrnoText(errno));
  }
  if (!FromSockaddr(a, server)) return Status::Unavailable("the database link is not TCP");
  return Status::OK();
}

Result<uint32_t> ServerEndOwner(const SocketEndpoint& ours, const SocketEndpoint& server,
                                std::span<const std::string> tables) {
  std::string line;
  SocketTableRow row;
  for (const std::string& path : tables) {
    std::ifstream in(path);
    while (std::getline(in, line)) {
      // Both ends of a local connection have a row. The server's is the mirror of ours, with its
      // own address as local and ours as remote; matching ours the other way round would return
      // this process's own uid.
      if (ParseSocketTableLine(line, &row) && row.state == kTcpEstablished && row.local == server &&
          row.remote == ours) {
        return row.uid;
      }
    }
  }
  // Also the result when the server runs on another host, or when no table could be opened, since
  // an unopened stream yields no lines.
  return Status::NotFound("no established socket on this host answers for " + EndpointText(server));
}

std::vector<uint32_t> AllowedServerUids(const std::string& account) {
  // Root is allowed even when the account does not exist.
  std::vector<uint32_t> uids = {0};
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // ERANGE means the buffer was too small for the entry; it doubles from 16 KiB and stops growing
  // at 1 MiB.
  while (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(2 * buf.size());
  }
  if (found != nullptr && found->pw_uid != 0) uids.push_back(found->pw_uid);
  return uids;
}

// OK only when an owner was found and is in `allowed`; a failed lookup refuses the peer just as a
// wrong owner does.
Status CheckServerPeer(int fd, std::span<const uint32_t> allowed, std::string_view account) {
  SocketEndpoint ours, server;
  Status st = ConnectedEndpoints(fd, &ours, &server);
  if (!st.ok()) return st;
  // /proc/net itself is hidden under ProcSubset=pid; the process's own view
  // of its network namespace is not.
  static const std::string kTables[] = {"/proc/self/net/tcp", "/proc/self/net/tcp6"};
  Result<uint32_t> owner = ServerEndOwner(ours, server, kTables);
  const std::string where = "database peer on " + EndpointText(server);
  if (!owner.ok()) {
    return Status::Unavailable("cannot tell who owns the " + where + " (" +
                               owner.status().message() + "); not sending to it");
  }
  for (uint32_t uid : allowed) {
    if (*owner == uid) return Status::OK();
  }
  return Status::Unavailable(where + " is owned by uid " + std::to_string(*owner) +
                             ", not by root or the database server's account " +
                             std::string(account) + "; not sending to it");
}

}  // namespace quorvane
