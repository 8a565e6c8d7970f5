#include "turn/turn.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/base64.hpp"

namespace zorv::testturn {
namespace {

constexpr const char* kProgram = "/usr/bin/turnserver";

// Binds a UDP socket to 127.0.0.1:port (0: any free one); the bound port, or 0 when it's taken.
int bindUDP(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int got = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) got = ntohs(a.sin_port);
  }
  close(fd);
  return got;
}

}  // namespace

Credential MakeCredential(const std::string& secret, const std::string& user, base::Duration ttl) {
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    (std::chrono::system_clock::now() + ttl).time_since_epoch())
                    .count();
  Credential c;
  c.Username = std::to_string(expiry) + ":" + user;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), secret.data(), int(secret.size()),
       reinterpret_cast<const unsigned char*>(c.Username.data()), c.Username.size(), mac, &n);
  c.Password = base::EncodeBase64(std::string_view(reinterpret_cast<char*>(mac), n));
  return c;
}

bool Server::Installed() { return access(kProgram, X_OK) == 0; }

Server::Server(std::string secret) : secret_(std::move(secret)) {
  // Each server takes a slot: a listening port and a range of relay ports of its own, so that
  // servers of tests running at the same time never hand out the same relay port. They lie below
  // the system's ephemeral range, from which the tests' ICE agents take their ports, so a port
  // found free stays free for coturn.
  static std::atomic<int> started{0};
  constexpr int kSlots = 120;
  int first = (int(getpid()) * 7 + started++ * 13) % kSlots;
  int slot = 0;
  for (int i = 0; i < kSlots && port_ == 0; ++i) {
    slot = (first + i) % kSlots;
    port_ = bindUDP(12000 + slot);
  }
  EXPECT_NE(port_, 0) << "no free UDP port";
  int low = 14000 + slot * 150;
  std::string conf = fmt::format(
      "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port={}\nmin-port={}\n"
      "max-port={}\nrealm=zorv.test\nuse-auth-secret\nstatic-auth-secret={}\nno-tls\nno-dtls\n"
      "no-cli\nno-tcp\nallow-loopback-peers\nfingerprint\npidfile={}\nlog-file={}\nsimple-log\n",
      port_, low, low + 149, secret_, dir_ / "turn.pid", dir_ / "turn.log");
  std::string path = dir_.File("turnserver.conf", conf);
  base::Command cmd;
  cmd.program = kProgram;
  cmd.args = {"-c", path, "--no-stdout-log"};
  cmd.capture_stdout = false;
  cmd.capture_stderr = false;
  cmd.die_with_parent = true;
  auto p = base::Process::Start(cmd);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  if (!p) return;
  proc_ = std::move(*p);
  // Listening once the port can't be bound any more.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (bindUDP(port_) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "coturn didn't start listening: " << Log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Server::~Server() {
  if (!proc_) return;
  proc_->KillGroup(SIGTERM);
  // The server is only reaped here after it was told to end.
  (void)proc_->Wait();
}

std::string Server::URL() const { return fmt::format("turn:127.0.0.1:{}?transport=udp", port_); }

std::string Server::Log() const { return testutil::ReadFile(dir_ / "turn.log"); }

}  // namespace zorv::testturn
