/*
 * Keeps the Zorv Cloud session and carries out the page's sign-in, status and sign-out calls. An
 * account method copies what it needs under the lock, calls the service without it, and locks
 * again to store the answer. CloudService looks the account up through the cloud side on each call
 * and bounds its requests with a timeout under cloudLife. Signing in stores the session, registers
 * this computer, fetches the devices and then starts the node; signing out ends the node before
 * the session.
 */
#include "devicepages/cloud.hpp"

#include "base/log.hpp"
#include "base/trim.hpp"
#include "bind/bind.hpp"
#include "devicepages/devicepages.hpp"
#include "devicepages/events.hpp"
#include "devicepages/node.hpp"
#include "platform/hostname.hpp"

namespace zorv::devicepages {
namespace {

const base::Logger& logger() { return base::Logger::Default(); }

// The computer's host name; empty when it can't be read.
std::string nameOf(const std::function<base::Result<std::string>()>& host_name) {
  auto name = host_name();
  return name ? *name : "";
}

}  // namespace

account::account(cloudSide& side, std::unique_ptr<cloud::Client> c,
                 std::shared_ptr<secrets::Store> secrets)
    : client(std::move(c)),
      hostName(platform::HostName),
      side_(side),
      secrets_(std::move(secrets)) {}

base::Result<std::shared_ptr<account>> account::newAccount(
    cloudSide& side, const std::string& relay_url, std::shared_ptr<secrets::Store> secrets) {
  auto c = cloud::Client::New(relay_url);
  if (!c) return std::unexpected(c.error());
  // The constructor is private, so std::make_shared couldn't call it.
  std::shared_ptr<account> a(new account(side, std::move(*c), std::move(secrets)));
  auto session = cloud::LoadSession(*a->secrets_);
  if (!session) {
    logger().Warn("couldn't read the Zorv Cloud session", {{"err", session.error()}});
  } else {
    a->session_ = std::move(*session);
  }
  return a;
}

void account::setClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::string account::token() {
  std::lock_guard lock(mu_);
  return session_.Token;
}

Cloud account::status() {
  std::lock_guard lock(mu_);
  Cloud c;
  c.SignedIn = !session_.Token.empty();
  // Signed in but not known is a normal state: a session loaded from the store has a token, while
  // the account's record arrives with the first successful refresh.
  c.Known = known_.has_value();
  if (known_) {
    c.ID = known_->ID;
    c.Email = known_->Email;
  }
  // Until then the address saved with the session is shown.
  if (c.Email.empty()) c.Email = session_.Email;
  return c;
}

// status takes the lock itself, so this must be called without holding it.
void account::emit() { side_.emit<"cloud:changed">(status()); }

base::Error account::refresh(const base::Context& ctx) {
  std::string t = token();
  if (t.empty()) return {};
  auto got = client->Account(ctx, t);
  if (!got) {
    // Only the service's word that the session has ended signs the computer out. After other
    // failures, such as a lost connection, the session and the last known account stay. forget
    // takes the lock, so it has to run before the one below.
    if (base::Is(got.error(), cloud::ErrSignedOut)) forget();
    return got.error();
  }
  std::lock_guard lock(mu_);
  known_ = std::move(*got);
  checked_ = now_();
  return {};
}

bool account::stale() {
  std::lock_guard lock(mu_);
  if (session_.Token.empty()) return false;
  // A zero time means never checked. With kFresh at 60 seconds, a check 61 seconds old is stale
  // and one exactly 60 seconds old isn't.
  return checked_.IsZero() || now_() - checked_ > kFresh;
}

void account::forget() {
  {
    std::lock_guard lock(mu_);
    session_ = {};
    known_.reset();
    checked_ = {};
    listed_.clear();
  }
  // Done after the lock is released, because the store must not be called under it. A failure is
  // only logged, as the account in memory is signed out by then.
  if (base::Error err = cloud::Session{}.Save(*secrets_)) {
    logger().Warn("couldn't forget the Zorv Cloud session", {{"err", err}});
  }
}

base::Error account::enroll(const base::Context& ctx, node* n) {
  std::string t;
  std::optional<cloud::Account> known;
  base::Time at;
  {
    // Token, account and time are taken under one lock, so they belong to the same session even if
    // another task signs in or out meanwhile.
    std::lock_guard lock(mu_);
    t = session_.Token;
    known = known_;
    at = now_();
  }
  if (t.empty() || !n) return {};
  // The proof below is made for the account's ID, which the stored session lacks; refresh or
  // signIn must have supplied it.
  if (!known) return ErrAccountUnknown;
  const relay::Identity& id = n->identity();
  cloud::Registration r;
  r.ID = id.ID();
  r.Name = nameOf(hostName);
  if (r.Name.empty()) r.Name = "This computer";
  r.Kind = "node";
  r.Box = id.BoxKey();
  // Nanoseconds to milliseconds: 1'700'000'000'123'456'789 becomes 1'700'000'000'123. The same
  // rounded value goes into the proof and the registration, so the two agree.
  r.At = at.UnixNano() / 1'000'000;
  auto proof = id.DeviceProof(known->ID, r.At);
  if (!proof) return proof.error();
  r.Proof = std::move(*proof);
  return client->AddDevice(ctx, t, r);
}

base::Error account::syncDevices(const base::Context& ctx, node* n) {
  std::string t = token();
  if (t.empty()) return {};
  auto list = client->Devices(ctx, t);
  if (!list) return list.error();
  {
    // Kept before the node is looked at, so devices() has the new list even when there is no node
    // or it refuses the peers.
    std::lock_guard lock(mu_);
    listed_ = *list;
    synced_ = now_();
  }
  if (!n) return {};
  std::vector<relay::Peer> peers;
  for (const auto& d : *list) {
    relay::Peer p;
    p.ID = d.ID;
    p.Box = d.Box;
    p.Name = d.Name;
    p.Kind = d.Kind;
    // The service gives milliseconds, hence the factor back to nanoseconds, the reverse of the
    // division in enroll.
    p.Added = base::Time::FromUnixNano(d.Added * 1'000'000);
    peers.push_back(std::move(p));
  }
  return n->relay().SetPeers(std::move(peers));
}

std::vector<cloud::Device> account::devices() {
  std::lock_guard lock(mu_);
  return listed_;
}

bool account::devicesStale() {
  std::lock_guard lock(mu_);
  if (session_.Token.empty()) return false;
  return synced_.IsZero() || now_() - synced_ > kDevicesFresh;
}

void account::join(const base::Context& ctx, node* n) {
  // Enrolling comes first so that the list fetched next can already include this computer. If it
  // fails, the list is fetched all the same.
  if (base::Error err = enroll(ctx, n)) {
    logger().Warn("couldn't put this computer on the Zorv Cloud account", {{"err", err}});
  }
  if (base::Error err = syncDevices(ctx, n)) {
    logger().Info("couldn't list the account's devices", {{"err", err}});
  }
}

base::Error account::signIn(const cloud::Verified& verified) {
  cloud::Session s{verified.Token, verified.Account.Email};
  if (base::Error err = s.Save(*secrets_)) return err;
  std::lock_guard lock(mu_);
  session_ = std::move(s);
  // Taking the account from the sign-in answer lets enroll run at once, without a refresh, and
  // setting the check time keeps Status from asking the service again for the next 60 seconds.
  known_ = verified.Account;
  checked_ = now_();
  return {};
}

base::Result<std::shared_ptr<account>> CloudService::accountNow() {
  auto a = side_.accountOrNil();
  if (!a) return std::unexpected(bind::ErrStarting);
  return a;
}

// A failed check isn't reported to the page: it gets the record as last known. The only error
// returned is the one for an account that isn't there yet.
std::pair<Cloud, base::Error> CloudService::Status() {
  auto a = accountNow();
  if (!a) return {Cloud{}, a.error()};
  if ((*a)->stale()) {
    auto [ctx, release] = base::WithTimeout(side_.cloudLife(), std::chrono::seconds(10));
    base::Error err = (*a)->refresh(ctx);
    release();
    // An ended session needs no log line here; refresh has already forgotten it, and the record
    // below says signed out.
    if (err && !base::Is(err, cloud::ErrSignedOut)) {
      logger().Info("couldn't check the Zorv Cloud account", {{"err", err}});
    }
  }
  return {(*a)->status(), {}};
}

base::Error CloudService::Login(const std::string& email) {
  auto a = accountNow();
  if (!a) return a.error();
  auto [ctx, release] = base::WithTimeout(side_.cloudLife(), std::chrono::seconds(20));
  auto code = (*a)->client->Login(ctx, std::string(base::TrimSpace(email)));
  release();
  return code ? base::Error{} : code.error();
}

std::pair<Cloud, base::Error> CloudService::Verify(const std::string& email,
                                                   const std::string& code) {
  auto a = accountNow();
  if (!a) return {Cloud{}, a.error()};
  // One limit of 30 seconds covers both the code check and join: if the check takes 25, join has 5
  // left. The context is therefore released only after join or on an early return.
  auto [ctx, release] = base::WithTimeout(side_.cloudLife(), std::chrono::seconds(30));
  auto verified =
      (*a)->client->Verify(ctx, std::string(base::TrimSpace(email)), code, nameOf((*a)->hostName));
  if (!verified) {
    release();
    // Nothing has been stored yet, so the page gets the state from before the attempt.
    return {(*a)->status(), verified.error()};
  }
  if (base::Error err = (*a)->signIn(*verified)) {
    release();
    return {(*a)->status(), err};
  }
  // Without a node the sign-in still counts, and only the steps for this computer are skipped.
  // join comes before start, so registration and the peer list have been attempted by the time the
  // node runs.
  if (auto n = side_.nodeOrNil()) {
    (*a)->join(ctx, n.get());
    if (auto svc = side_.service()) {
      auto updated = (*svc)->Settings().Update([](config::Config& c) { c.Phone = true; });
      // The node starts all the same; a setting that didn't stick is only worth a warning.
      if (!updated) {
        logger().Warn("couldn't turn phone access on in the settings", {{"err", updated.error()}});
      }
    }
    n->start();
    n->emit();
  }
  release();
  (*a)->emit();
  return {(*a)->status(), {}};
}

std::pair<Cloud, base::Error> CloudService::Logout() {
  auto a = accountNow();
  if (!a) return {Cloud{}, a.error()};
  // The node is ended first, while the session still exists, so it doesn't go on running for an
  // account that is signed out.
  if (auto n = side_.nodeOrNil()) {
    n->end();
    n->emit();
  }
  if (std::string t = (*a)->token(); !t.empty()) {
    auto [ctx, release] = base::WithTimeout(side_.cloudLife(), std::chrono::seconds(15));
    base::Error err = (*a)->client->Logout(ctx, t);
    release();
    // A failure here doesn't stop the sign-out: the local session is forgotten either way, so
    // signing out also works offline.
    if (err) logger().Info("couldn't end the Zorv Cloud session", {{"err", err}});
  }
  (*a)->forget();
  (*a)->emit();
  return {(*a)->status(), {}};
}

base::Error CloudService::OpenWebApp() { return side_.seam().openURL(std::string(kWebApp)); }

std::map<std::string, ui::Method> CloudService::Methods() {
  // None of them needs the back end: they work on the account alone.
  bind::Table t([&side = side_] { return side.service(); });
  // The handlers capture the cloud side and build a CloudService for each call, so they don't
  // depend on the object Methods was called on. The cloud side itself must outlive the table.
  t.Plain("Status", [&side = side_](const base::Context&) {
    return bind::Either(CloudService(side).Status());
  });
  t.Plain("Login", [&side = side_](const base::Context&, std::string email) {
    return CloudService(side).Login(email);
  });
  t.Plain("Verify", [&side = side_](const base::Context&, std::string email, std::string code) {
    return bind::Either(CloudService(side).Verify(email, code));
  });
  t.Plain("Logout", [&side = side_](const base::Context&) {
    return bind::Either(CloudService(side).Logout());
  });
  t.Plain("OpenWebApp",
          [&side = side_](const base::Context&) { return CloudService(side).OpenWebApp(); });
  return t.Take();
}

}  // namespace zorv::devicepages
