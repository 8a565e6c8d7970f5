// The client of Zorv Cloud's account interface: signing in by a code sent by e-mail, the account,
// its devices, and relay (TURN) grants with the report of what earlier grants carried. Small JSON
// requests over HTTPS to the address derived from the relay's; the session token is an argument
// of every call, so one Client serves every task at once. The signed-in session is kept in the
// secrets store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/net.hpp"
#include "secrets/secrets.hpp"

namespace zorv::cloud {

inline const base::Error ErrSignedOut = base::New("signed out of Zorv Cloud");

struct Account {
  std::string ID, Email;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &Account::ID), json::F("email", &Account::Email));
  }
};

struct Device {
  std::string ID, Name, Kind, Box;
  int64_t Added = 0;  // Unix milliseconds
  bool Online = false;
  int64_t Seen = 0;  // Unix milliseconds
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &Device::ID), json::F("name", &Device::Name),
                           json::F("kind", &Device::Kind), json::F("box", &Device::Box),
                           json::F("added", &Device::Added), json::F("online", &Device::Online),
                           json::F("seen", &Device::Seen));
  }
};

// What this computer sends to join the account.
struct Registration {
  std::string ID, Name, Kind, Box;
  int64_t At = 0;  // Unix milliseconds
  std::string Proof;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &Registration::ID), json::F("name", &Registration::Name),
                           json::F("kind", &Registration::Kind), json::F("box", &Registration::Box),
                           json::F("at", &Registration::At),
                           json::F("proof", &Registration::Proof));
  }
};

// The bytes one relay grant carried.
struct RelaySettle {
  std::string ID;
  int64_t Used = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &RelaySettle::ID), json::F("used", &RelaySettle::Used));
  }
};

struct RelayUsage {
  int64_t Used = 0, Held = 0, Limit = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("used", &RelayUsage::Used), json::F("held", &RelayUsage::Held),
                           json::F("limit", &RelayUsage::Limit));
  }
};

struct RelayServer {
  std::vector<std::string> URLs;
  std::string Username, Credential;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("urls", &RelayServer::URLs),
                           json::F("username", &RelayServer::Username),
                           json::F("credential", &RelayServer::Credential));
  }
};

struct RelayGrant {
  std::string ID;
  int64_t Bytes = 0;
  int64_t Expires = 0;
  std::vector<RelayServer> Servers;  // from the reply's iceServers, not a member of its own
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &RelayGrant::ID), json::F("bytes", &RelayGrant::Bytes),
                           json::F("expires", &RelayGrant::Expires));
  }
};

// A refused relay request: its reason and the account's usage; also the error's kind.
struct RelayLimit {
  std::string Reason;
  RelayUsage Usage;
  std::string Error() const;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("error", &RelayLimit::Reason),
                           json::F("usage", &RelayLimit::Usage));
  }
};

// The signed-in session; an empty token is signed out.
struct Session {
  std::string Token, Email;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("token", &Session::Token), json::F("email", &Session::Email));
  }
  // Stores the session, or deletes the stored one when the token is empty.
  base::Error Save(secrets::Store& store) const;
};

inline constexpr std::string_view kSessionRecord = "cloud session";

// The stored session; an empty one when nothing is stored.
base::Result<Session> LoadSession(secrets::Store& store);

struct Verified {
  std::string Token;
  cloud::Account Account;
};

struct Relayed {
  RelayGrant Grant;
  RelayUsage Usage;
};

class Client {
 public:
  // The client of the account interface beside the relay at relay_url: wss gives https, ws to
  // localhost or a loopback address gives http, anything else fails.
  static base::Result<std::unique_ptr<Client>> New(std::string_view relay_url,
                                                   net::Options options = {});

  const std::string Base;
  const std::shared_ptr<net::Client> HTTP;

  // Asks for a sign-in code to be sent to the address; the reply's code ("" when absent).
  base::Result<std::string> Login(const base::Context& ctx, const std::string& email) const;
  base::Result<Verified> Verify(const base::Context& ctx, const std::string& email,
                                const std::string& code, const std::string& name) const;
  base::Result<cloud::Account> Account(const base::Context& ctx, const std::string& token) const;
  base::Error Logout(const base::Context& ctx, const std::string& token) const;
  base::Result<std::vector<Device>> Devices(const base::Context& ctx,
                                            const std::string& token) const;
  base::Error AddDevice(const base::Context& ctx, const std::string& token,
                        const Registration& registration) const;
  base::Error RemoveDevice(const base::Context& ctx, const std::string& token,
                           const std::string& id) const;
  // With want, asks for a grant and reports the settlements; without, only reports them. The
  // usage comes back whenever the service answered.
  base::Result<Relayed> Relay(const base::Context& ctx, const std::string& token,
                              const std::vector<RelaySettle>& settle, bool want,
                              RelayUsage* usage = nullptr) const;

  // The most of a reply's body that is read.
  static constexpr size_t kMaxReply = 65536;

 private:
  Client(std::string base, std::shared_ptr<net::Client> http)
      : Base(std::move(base)), HTTP(std::move(http)) {}
  // One request; the reply body (cut at kMaxReply) of a success.
  base::Result<std::string> call(const base::Context& ctx, const std::string& method,
                                 const std::string& path, const std::string& token,
                                 const std::optional<std::string>& body) const;
};

}  // namespace zorv::cloud
