// A coturn TURN server for tests: listening and relaying on 127.0.0.1 only, on free ports, with
// time-limited credentials made from a shared secret (the way a cloud grants them), its config,
// pid and log files in a temporary folder. Stopped by its pid when it goes.
#pragma once

#include <memory>
#include <string>

#include "base/base.hpp"
#include "base/process.hpp"
#include "testutil/testutil.hpp"

namespace zorv::testturn {

// The user name and password of a time-limited TURN credential: "<expiry>:<user>" and the
// base64 of its HMAC-SHA1 under the secret.
struct Credential {
  std::string Username;
  std::string Password;
};
Credential MakeCredential(const std::string& secret, const std::string& user,
                          base::Duration ttl = std::chrono::hours(1));

class Server {
 public:
  // Whether coturn is installed.
  static bool Installed();
  // Starts coturn and waits until it listens; fails the calling test when it can't.
  explicit Server(std::string secret = "turn-secret-for-tests");
  ~Server();

  int Port() const { return port_; }
  const std::string& Secret() const { return secret_; }
  // "turn:127.0.0.1:<port>?transport=udp".
  std::string URL() const;
  std::string Log() const;

 private:
  std::string secret_;
  testutil::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<base::Process> proc_;
};

}  // namespace zorv::testturn
