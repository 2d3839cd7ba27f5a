// What a hostile credentials file or a stand-in on the database's address
// can get out of the loader: no code of theirs runs, the password never
// leaves in a form they can read, the log-in never takes another name, and
// a file built to exhaust memory fails the load.
//
// The stand-in is a small fake server on 127.0.0.1:3306 (the bed's own
// server is stopped meanwhile) that greets with the authentication method
// a case names, optionally switches to another one or asks for the
// password under its own RSA key, records all it receives (and what it can
// decrypt), and refuses the log-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/mysql_wire.h"

namespace e2e {
namespace {

const char kEnv[] = "/var/www/html/quorvane/.env";

// The last line the loader wrote, without its date and time prefix.
std::string LastMessage(Loader& l) {
  std::string out = l.Output();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  size_t nl = out.rfind('\n');
  std::string last = out.substr(nl == std::string::npos ? 0 : nl + 1);
  return last.size() > 20 ? last.substr(20) : last;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class FakeServer {
 public:
  struct Script {
    std::string plugin = "mysql_native_password";  // named in the greeting
    std::string switch_to{};                       // asked for after the client's first answer
    std::string switch_data{};   // what the switch hands the method; empty: the scramble
    bool rsa_full_auth = false;  // caching_sha2_password: "full log-in", our key
  };

  explicit FakeServer(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3306);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    if (script_.rsa_full_auth) key_ = EVP_RSA_gen(2048);
    thread_ = std::thread(&FakeServer::Run, this);
  }

  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (key_ != nullptr) EVP_PKEY_free(key_);
  }

  bool listening() const { return fd_ >= 0; }
  // Every byte the clients sent, then whatever the server's key decrypted.
  std::string Received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  // The user name of each log-in answer.
  std::vector<std::string> Users() {
    std::lock_guard<std::mutex> l(mu_);
    return users_;
  }

 private:
  static constexpr char kScramble[] = "0123456789abcdefghij";  // 20 bytes

  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{20, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Serve(c);
      close(c);
    }
  }

  bool ReadFull(int c, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(c, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  bool ReadPacket(int c, std::string* payload) {
    unsigned char h[4];
    if (!ReadFull(c, reinterpret_cast<char*>(h), 4)) return false;
    size_t n = h[0] | (h[1] << 8) | (h[2] << 16);
    seq_ = static_cast<uint8_t>(h[3] + 1);
    payload->assign(n, '\0');
    if (!ReadFull(c, payload->data(), n)) return false;
    std::lock_guard<std::mutex> l(mu_);
    received_ += *payload;
    return true;
  }

  void WritePacket(int c, const std::string& payload) {
    const std::string p = quorvane::MysqlPacket(seq_++, payload);
    if (write(c, p.data(), p.size()) != static_cast<ssize_t>(p.size())) return;
  }

  void Serve(int c) {
    const std::string scramble(kScramble, 20);
    const std::string g = quorvane::GreetingPayload("5.5.5-10.11.0-fake", scramble, script_.plugin);
    seq_ = 0;
    WritePacket(c, g);

    std::string answer;
    if (!ReadPacket(c, &answer)) return;
    if (answer.size() > 32) {
      size_t end = answer.find('\0', 32);
      std::lock_guard<std::mutex> l(mu_);
      users_.push_back(answer.substr(32, end == std::string::npos ? std::string::npos : end - 32));
    }
    std::string more;
    if (!script_.switch_to.empty()) {
      std::string sw = "\xfe" + script_.switch_to;
      sw.push_back('\0');
      if (script_.switch_data.empty()) {
        sw += scramble;
        sw.push_back('\0');
      } else {
        sw += script_.switch_data;
      }
      WritePacket(c, sw);
      if (!ReadPacket(c, &more)) return;
    }
    if (script_.rsa_full_auth && key_ != nullptr) {
      WritePacket(c, std::string("\x01\x04", 2));  // the cached log-in failed: full log-in
      if (!ReadPacket(c, &more)) return;
      if (more == std::string("\x02", 1)) {  // the client asks for the server's key
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(b, key_);
        char* pem = nullptr;
        long n = BIO_get_mem_data(b, &pem);
        WritePacket(c, "\x01" + std::string(pem, static_cast<size_t>(n)));
        BIO_free(b);
        if (!ReadPacket(c, &more)) return;
        std::string plain = Decrypt(more);
        for (size_t i = 0; i < plain.size(); ++i)
          plain[i] = static_cast<char>(plain[i] ^ scramble[i % scramble.size()]);
        std::lock_guard<std::mutex> l(mu_);
        received_ += plain;
      }
    }
    std::string err = "\xff";
    quorvane::Put16(&err, 1045);
    err += "#28000Access denied (fake server)";
    WritePacket(c, err);
  }

  std::string Decrypt(const std::string& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    std::string out;
    size_t n = 0;
    if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(in.data()),
                         in.size()) > 0) {
      out.resize(n);
      if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                           reinterpret_cast<const unsigned char*>(in.data()), in.size()) > 0) {
        out.resize(n);
      } else {
        out.clear();
      }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
  }

  const Script script_;
  int fd_ = -1;
  EVP_PKEY* key_ = nullptr;
  uint8_t seq_ = 0;  // the serving thread's only
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
  std::vector<std::string> users_;
};

enum class Outcome {
  kRunsNormally,  // stores lines, stops with status 0 on SIGTERM
  kPingFailed,    // "DB ping failed:<the client's error>", status 1
  kEnvError,      // "Error loading .env file", status 1
};

enum class EnvFile {
  kBedsPlusExtra,  // the bed's file with `extra` appended
  kZeroLink,       // a symbolic link to /dev/zero
  kFifo,           // a FIFO nobody writes to
};

struct Case {
  const char* name = "";
  EnvFile file = EnvFile::kBedsPlusExtra;
  std::string extra{};  // "@PROBE@" stands for the probe's folder
  std::map<std::string, std::string> env{};
  bool fake = false;  // the fake server instead of the bed's
  FakeServer::Script script{};
  Outcome want = Outcome::kRunsNormally;
  bool client_refuses = false;  // kPingFailed before the fake server refuses
};

// A value that doubles `rounds` times from 1 KiB by expansion.
std::string Doubling(int rounds) {
  std::string s = "V0=" + std::string(1024, 'x') + "\n";
  for (int i = 1; i <= rounds; ++i) {
    s += "V" + std::to_string(i) + "=$V" + std::to_string(i - 1) + "$V" + std::to_string(i - 1) +
         "\n";
  }
  return s;
}

// Comment lines of more than `bytes` bytes in all.
std::string CommentsOver(size_t bytes) {
  std::string pad;
  while (pad.size() <= bytes) pad += "# " + std::string(61, 'p') + "\n";
  return pad;
}

std::vector<Case> Cases() {
  const std::string probe_env = "LIBMYSQL_PLUGINS=probe\nMARIADB_PLUGIN_DIR=@PROBE@\n";
  std::vector<Case> cases;
  // The client library loads what LIBMYSQL_PLUGINS names when it starts up,
  // and any method a server names from MARIADB_PLUGIN_DIR.
  cases.push_back({.name = "PluginNamedInFileIsNotLoaded", .extra = probe_env});
  cases.push_back({.name = "PluginDirInFileIsNotUsedForServersMethod",
                   .extra = probe_env,
                   .fake = true,
                   .script = {.plugin = "probe"},
                   .want = Outcome::kPingFailed});
  // The clear-text method sends the password as it is; caching_sha2's full
  // log-in over plain TCP encrypts it under a key the server hands out.
  cases.push_back({.name = "ClearTextInGreetingIsRefused",
                   .fake = true,
                   .script = {.plugin = "mysql_clear_password"},
                   .want = Outcome::kPingFailed,
                   .client_refuses = true});
  cases.push_back({.name = "ClearTextBySwitchIsRefused",
                   .fake = true,
                   .script = {.switch_to = "mysql_clear_password"},
                   .want = Outcome::kPingFailed,
                   .client_refuses = true});
  cases.push_back({.name = "PasswordUnderServersKeyIsRefused",
                   .fake = true,
                   .script = {.plugin = "caching_sha2_password", .rsa_full_auth = true},
                   .want = Outcome::kPingFailed,
                   .client_refuses = true});
  cases.push_back({.name = "DialogBySwitchIsRefused",
                   .fake = true,
                   .script = {.switch_to = "dialog", .switch_data = "\x04Password: "},
                   .want = Outcome::kPingFailed,
                   .client_refuses = true});
  // Connector/C replaces an empty user name by the process's own (root here).
  cases.push_back({.name = "EmptyUserNameIsNotReplaced",
                   .env = {{"DB_USERNAME", ""}},
                   .fake = true,
                   .want = Outcome::kPingFailed,
                   .client_refuses = true});
  cases.push_back(
      {.name = "FileOverOneMiBFails", .extra = CommentsOver(1 << 20), .want = Outcome::kEnvError});
  cases.push_back({.name = "ValueExpandingPastOneMiBFails",
                   .extra = Doubling(11),  // 2 MiB
                   .want = Outcome::kEnvError});
  cases.push_back({.name = "ValueOfOneMiBLoads", .extra = Doubling(10)});
  cases.push_back(
      {.name = "LinkToDevZeroFails", .file = EnvFile::kZeroLink, .want = Outcome::kEnvError});
  cases.push_back({.name = "FifoFails", .file = EnvFile::kFifo, .want = Outcome::kEnvError});
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CredentialsFaultTest : public LoaderTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CredentialsFaultTest, Case) {
  const Case& c = GetParam();
  const std::string saved = std::string(kEnv) + ".saved";
  const std::string beds = ReadAll(kEnv);
  ASSERT_FALSE(beds.empty());
  ASSERT_EQ(rename(kEnv, saved.c_str()), 0);
  struct RestoreEnv {
    std::string from;
    ~RestoreEnv() {
      unlink(kEnv);
      rename(from.c_str(), kEnv);
    }
  } restore_env{saved};
  switch (c.file) {
    case EnvFile::kBedsPlusExtra: {
      std::string extra = c.extra;
      for (size_t at; (at = extra.find("@PROBE@")) != std::string::npos;) {
        extra.replace(at, 7, PROBE_PLUGIN_DIR);
      }
      WriteAll(kEnv, beds + extra);
      break;
    }
    case EnvFile::kZeroLink:
      ASSERT_EQ(symlink("/dev/zero", kEnv), 0);
      break;
    case EnvFile::kFifo:
      ASSERT_EQ(mkfifo(kEnv, 0644), 0);
      break;
  }
  const std::string marker = dir_ + "/probe-ran";
  struct stat probe;
  ASSERT_EQ(stat((std::string(PROBE_PLUGIN_DIR) + "/probe.so").c_str(), &probe), 0);

  struct RestartServer {
    bool armed = false;
    ~RestartServer() {
      if (armed) EXPECT_EQ(Testbed("start-server"), 0);
    }
  } restart;
  std::unique_ptr<FakeServer> fake;
  if (c.fake) {
    ASSERT_EQ(Testbed("stop-server"), 0);
    restart.armed = true;
    fake = std::make_unique<FakeServer>(c.script);
    ASSERT_TRUE(fake->listening());
  }
  if (c.want == Outcome::kRunsNormally) Append(eve_, "");  // followed from its end

  std::map<std::string, std::string> env = c.env;
  env["PROBE_MARKER"] = marker;
  Loader loader(env);
  switch (c.want) {
    case Outcome::kRunsNormally: {
      // Lines appended before the follower has moved to the end of the file
      // would be skipped with what it held.
      ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
      ASSERT_EQ(admin_->Count("suricata_json WHERE is_scanning = 1"), 1);
      for (int i = 0; i < 3; ++i) {
        std::string ts = "2024-01-01T00:00:0" + std::to_string(i) + ".000000+0000";
        Append(eve_, EveLine(ts, "dns") + "\n");
      }
      ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 3; }))
          << loader.Output();
      loader.Signal(SIGTERM);
      EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
      break;
    }
    case Outcome::kPingFailed: {
      EXPECT_EQ(loader.WaitExit(), 1) << loader.Output();
      std::string last = LastMessage(loader);
      EXPECT_EQ(last.rfind("DB ping failed:", 0), 0u) << loader.Output();
      EXPECT_GT(last.size(), strlen("DB ping failed:")) << "the client's error is missing";
      if (c.client_refuses) EXPECT_EQ(last.find("(fake server)"), std::string::npos) << last;
      break;
    }
    case Outcome::kEnvError:
      EXPECT_EQ(loader.WaitExit(), 1) << loader.Output().substr(0, 2000);
      EXPECT_EQ(LastMessage(loader), "Error loading .env file");
      break;
  }
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "the probe's constructor ran in the loader";
  if (fake != nullptr) {
    const char* password = getenv("TESTBED_PASSWORD");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(fake->Received().find(password), std::string::npos)
        << "the fake server has the password";
    std::string want_user =
        c.env.count("DB_USERNAME") ? c.env.at("DB_USERNAME") : std::string(getenv("TESTBED_USER"));
    for (const std::string& u : fake->Users()) EXPECT_EQ(u, want_user);
  }
}

INSTANTIATE_TEST_SUITE_P(Credentials, CredentialsFaultTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
