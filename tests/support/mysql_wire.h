// What tests' stand-in servers put on the wire of the MySQL protocol: a
// packet's frame and the server's first packet. For the fake servers of the
// credentials and peer tests; header-only, any thread.
#ifndef TESTS_SUPPORT_MYSQL_WIRE_H_
#define TESTS_SUPPORT_MYSQL_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// Appends the low two bytes of `v`, little-endian.
inline void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}

// `payload` in a packet frame: its 3-byte length and sequence number.
inline std::string MysqlPacket(uint8_t seq, std::string_view payload) {
  std::string p;
  p.push_back(static_cast<char>(payload.size() & 0xff));
  p.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  p.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  p.push_back(static_cast<char>(seq));
  p += payload;
  return p;
}

// The payload of the greeting of a server `version` that offers `plugin`
// with the 20-byte `scramble`, and no TLS.
inline std::string GreetingPayload(std::string_view version, std::string_view scramble,
                                   std::string_view plugin) {
  // long password, long flag, connect with db, 4.1 protocol, transactions,
  // secure connection, multi results, plugin auth, length-encoded auth data.
  const uint32_t caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000 | 0x200000;
  std::string g;
  g.push_back('\x0a');
  g += version;
  g.push_back('\0');
  g.append("\x01\x00\x00\x00", 4);  // connection id
  g += scramble.substr(0, 8);
  g.push_back('\0');
  Put16(&g, caps & 0xffff);
  g.push_back(static_cast<char>(45));
  Put16(&g, 2);  // autocommit
  Put16(&g, caps >> 16);
  g.push_back(static_cast<char>(21));
  g.append(10, '\0');
  g += scramble.substr(8);
  g.push_back('\0');
  g += plugin;
  g.push_back('\0');
  return g;
}

}  // namespace quorvane

#endif  // TESTS_SUPPORT_MYSQL_WIRE_H_
