// The cloud account as this computer knows it (account): the signed-in session, the account as
// last checked and its devices as last fetched, with the steps that take more than one call of
// the cloud client: checking the account, forgetting a session the service has ended, putting
// this computer on the account and handing the device list to the relay node. CloudService is
// the page's side: sign in with an e-mailed code, see the account, sign out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "cloud/cloud.hpp"
#include "secrets/secrets.hpp"
#include "ui/ui.hpp"

namespace zorv::devicepages {

class cloudSide;
class node;

inline const base::Error ErrAccountUnknown = base::New("the account isn't known yet");

// The page's record of the account ("cloud:changed" and the Cloud service's answers).
struct Cloud {
  bool SignedIn = false;
  bool Known = false;
  std::string ID;
  std::string Email;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("signedIn", &Cloud::SignedIn), F("known", &Cloud::Known),
                           F("id", &Cloud::ID), F("email", &Cloud::Email));
  }
};

// The account; every method may be called from any task. Its lock guards only its own fields and
// is never held across a call of the client, the secrets store or the relay node.
class account {
 public:
  // The account on the cloud beside the relay address, with the session stored in secrets (an
  // unreadable one is logged and the account starts signed out).
  static base::Result<std::shared_ptr<account>> newAccount(cloudSide& side,
                                                           const std::string& relay_url,
                                                           std::shared_ptr<secrets::Store> secrets);

  const std::unique_ptr<cloud::Client> client;
  // The host name this computer gives itself on the account; empty when it can't be read.
  std::string hostName() const;

  // The session token; empty when signed out.
  std::string token();
  Cloud status();
  // Sends "cloud:changed" with status.
  void emit();
  // Checks the account at the service; a 401 forgets the session.
  base::Error refresh(const base::Context& ctx);
  // Signed in and not checked within the last 60 seconds.
  bool stale();
  // Ends the session here and deletes the stored one.
  void forget();
  // Registers this computer on the account with a fresh time and proof.
  base::Error enroll(const base::Context& ctx, node* n);
  // Fetches the account's devices and hands them to the relay node.
  base::Error syncDevices(const base::Context& ctx, node* n);
  // The devices as last fetched.
  std::vector<cloud::Device> devices();
  // Signed in and the devices not fetched within the last 10 seconds.
  bool devicesStale();
  // enroll, then syncDevices; failures are logged.
  void join(const base::Context& ctx, node* n);

  // The session a sign-in gave, kept first in the store; the store's failure is returned and the
  // account stays as it was.
  base::Error signIn(const cloud::Verified& verified);

  // How long a check of the account and a fetch of its devices count as fresh.
  static constexpr base::Duration kFresh = std::chrono::seconds(60);
  static constexpr base::Duration kDevicesFresh = std::chrono::seconds(10);

 private:
  account(cloudSide& side, std::unique_ptr<cloud::Client> c,
          std::shared_ptr<secrets::Store> secrets);

  cloudSide& side_;
  const std::shared_ptr<secrets::Store> secrets_;
  // The cloud side's options: the clock of the checks and the host name.
  const std::function<base::Time()> now_;
  const std::function<base::Result<std::string>()> host_name_;
  base::Mutex mu_;  // guards the fields below
  cloud::Session session_;
  std::optional<cloud::Account> known_;
  base::Time checked_;
  std::vector<cloud::Device> listed_;
  base::Time synced_;
};

// The page service of the account.
class CloudService {
 public:
  explicit CloudService(cloudSide& side) : side_(side) {}
  std::map<std::string, ui::Method> Methods();

  // Each answers the account's record as well as its error.
  [[nodiscard]] std::pair<Cloud, base::Error> Status();
  base::Error Login(const std::string& email);
  [[nodiscard]] std::pair<Cloud, base::Error> Verify(const std::string& email,
                                                     const std::string& code);
  [[nodiscard]] std::pair<Cloud, base::Error> Logout();
  base::Error OpenWebApp();

 private:
  // The account, or ErrStarting while there is none.
  base::Result<std::shared_ptr<devicepages::account>> accountNow();
  cloudSide& side_;
};

}  // namespace zorv::devicepages
