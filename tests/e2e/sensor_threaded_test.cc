// The real sensor with one EVE file per thread: it replays a capture the
// test writes (DNS queries and answers of many flows, each query matching
// a rule) with `threaded: yes`, and every line of every thread file must be
// stored once, each file's lines in their order. Skips where the sensor is
// not installed (Debian 12 has no package of it; Debian 13 has).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr char kSensor[] = "/usr/bin/suricata";
constexpr int kFlows = 3000;

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}
void Put16le(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}
void Put32le(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint16_t Checksum(const std::string& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum += (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A DNS query for `name` (type A), or its answer (10.0.0.1).
std::string Dns(uint16_t id, const std::string& name, bool answer) {
  std::string m;
  Put16(&m, id);
  Put16(&m, answer ? 0x8180 : 0x0100);
  Put16(&m, 1);
  Put16(&m, answer ? 1 : 0);
  Put16(&m, 0);
  Put16(&m, 0);
  size_t from = 0;
  while (from <= name.size()) {
    const size_t dot = std::min(name.find('.', from), name.size());
    m.push_back(static_cast<char>(dot - from));
    m += name.substr(from, dot - from);
    from = dot + 1;
  }
  m.push_back('\0');
  Put16(&m, 1);
  Put16(&m, 1);
  if (answer) {
    Put16(&m, 0xc00c);
    Put16(&m, 1);
    Put16(&m, 1);
    Put16(&m, 0);
    Put16(&m, 60);
    Put16(&m, 4);
    m += std::string{10, 0, 0, 1};
  }
  return m;
}

// An Ethernet frame of an IPv4 UDP datagram.
std::string Frame(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                  const std::string& data) {
  std::string udp;
  Put16(&udp, sport);
  Put16(&udp, dport);
  Put16(&udp, static_cast<uint16_t>(8 + data.size()));
  Put16(&udp, 0);  // no checksum, which UDP over IPv4 allows
  udp += data;
  std::string ip;
  ip.push_back(0x45);
  ip.push_back(0);
  Put16(&ip, static_cast<uint16_t>(20 + udp.size()));
  Put16(&ip, 1);
  Put16(&ip, 0);
  ip.push_back(64);
  ip.push_back(17);
  Put16(&ip, 0);
  ip += src + dst;
  const uint16_t sum = Checksum(ip);
  ip[10] = static_cast<char>(sum >> 8);
  ip[11] = static_cast<char>(sum & 0xff);
  return std::string(6, '\x02') + std::string(6, '\x04') + std::string{0x08, 0x00} + ip + udp;
}

// A capture of `flows` DNS exchanges, each from a client address and port
// of its own, so that the sensor spreads them over its threads.
std::string Capture(int flows) {
  std::string out;
  Put32le(&out, 0xa1b2c3d4);
  Put16le(&out, 2);  // version 2.4
  Put16le(&out, 4);
  Put32le(&out, 0);
  Put32le(&out, 0);
  Put32le(&out, 65535);
  Put32le(&out, 1);  // Ethernet
  const std::string server{10, 0, 0, 53};
  for (int i = 0; i < flows; ++i) {
    const std::string client{10, 1, static_cast<char>((i >> 8) & 0xff),
                             static_cast<char>(i & 0xff)};
    const auto port = static_cast<uint16_t>(10000 + i);
    const std::string name = "h" + std::to_string(i) + ".example.test";
    for (int answer = 0; answer < 2; ++answer) {
      const std::string frame =
          answer ? Frame(server, client, 53, port, Dns(static_cast<uint16_t>(i), name, true))
                 : Frame(client, server, port, 53, Dns(static_cast<uint16_t>(i), name, false));
      Put32le(&out, static_cast<uint32_t>(1700000000 + i / 100));
      Put32le(&out, static_cast<uint32_t>((i % 100) * 10000 + answer));
      Put32le(&out, static_cast<uint32_t>(frame.size()));
      Put32le(&out, static_cast<uint32_t>(frame.size()));
      out += frame;
    }
  }
  return out;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SensorThreadedTest : public LoaderTest {};

TEST_F(SensorThreadedTest, EveryLineOfEveryThreadFileIsStoredOnce) {
  if (access(kSensor, X_OK) != 0) GTEST_SKIP() << "no " << kSensor;
  const std::string logs = dir_ + "/sensor";
  ASSERT_TRUE(std::filesystem::create_directory(logs));
  eve_ = logs + "/eve.*.json";
  Configure(500, 1);
  Write(dir_ + "/dns.pcap", Capture(kFlows));
  Write(dir_ + "/test.rules",
        "alert dns any any -> any any (msg:\"test query\"; dns.query; "
        "content:\"example.test\"; sid:1000001; rev:1;)\n");
  // Twice as many packet threads as cores: at least two thread files even
  // on a machine of one core.
  Write(dir_ + "/sensor.yaml", "%YAML 1.1\n---\ndefault-log-dir: " + logs + R"(
unix-command:
  enabled: no
threading:
  detect-thread-ratio: 2.0
outputs:
  - eve-log:
      enabled: yes
      filetype: regular
      filename: eve.json
      threaded: yes
      types:
        - alert
        - dns
        - flow
)");

  started_ = std::make_unique<Loader>();
  Loader& loader = *started_;
  // Once the source is registered the loader only lists the folder before
  // it sleeps until a file matches: asleep then, it waits, and the sensor's
  // files are new to it, read from their first line.
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_json") == 1; }));
  ASSERT_TRUE(loader.WaitUntilQuiet());
  const std::string run = std::string(kSensor) + " -c " + dir_ + "/sensor.yaml -S " + dir_ +
                          "/test.rules -r " + dir_ + "/dns.pcap -l " + logs +
                          " --runmode autofp -k none >" + dir_ + "/sensor.out 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << run;

  // What the sensor wrote, and where each line stands in its file.
  std::vector<std::string> written;
  std::map<std::string, std::pair<std::string, size_t>> place;
  int files = 0;
  int thread_files = 0;
  long long alerts = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("eve.", 0) != 0) continue;
    ++files;
    const auto lines = LinesOf(e.path().string());
    if (!lines.empty()) ++thread_files;
    for (size_t i = 0; i < lines.size(); ++i) {
      written.push_back(lines[i]);
      place.emplace(lines[i], std::make_pair(name, i));
      if (lines[i].find("\"event_type\":\"alert\"") != std::string::npos) ++alerts;
    }
  }
  ASSERT_GE(thread_files, 2) << "the sensor wrote one file only";
  ASSERT_GE(alerts, kFlows);
  ASSERT_EQ(place.size(), written.size()) << "lines written twice by the sensor";

  const auto total = static_cast<long long>(written.size());
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= total; }, 120s))
      << admin_->Count("suricata_data") << " of " << total << "\n"
      << loader.Output();
  ASSERT_TRUE(Eventually(
      [&] {
        return admin_->Scalar("SELECT COALESCE(SUM(count), 0) FROM suricata_alert") ==
               std::to_string(alerts);
      },
      60s))
      << admin_->Scalar("SELECT SUM(count) FROM suricata_alert") << " of " << alerts;
  ASSERT_TRUE(loader.WaitUntilQuiet());

  const Rows rows = admin_->Query("SELECT raw_json FROM suricata_data ORDER BY id");
  std::vector<std::string> stored;
  std::map<std::string, size_t> last;  // of each file
  for (const auto& row : rows) {
    stored.push_back(row[0]);
    const auto it = place.find(row[0]);
    if (it == place.end()) continue;  // counted below
    const auto [file, index] = it->second;
    const auto seen = last.find(file);
    EXPECT_TRUE(seen == last.end() || seen->second < index)
        << file << ": line " << index << " after line " << seen->second;
    last[file] = index;
  }
  std::sort(written.begin(), written.end());
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> missing;
  std::vector<std::string> extra;  // stored twice, or never written
  std::set_difference(written.begin(), written.end(), stored.begin(), stored.end(),
                      std::back_inserter(missing));
  std::set_difference(stored.begin(), stored.end(), written.begin(), written.end(),
                      std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, the first: " << missing.front();
  EXPECT_TRUE(extra.empty()) << extra.size() << " too many, the first: " << extra.front();
  EXPECT_EQ(admin_->Count("suricata_json"), 1);
  EXPECT_EQ(admin_->Scalar("SELECT path FROM suricata_json"), eve_);
  EXPECT_EQ(loader.CountOutput("Whence:0"), files) << loader.Output();
}

}  // namespace
}  // namespace e2e
