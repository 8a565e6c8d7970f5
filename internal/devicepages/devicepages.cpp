/*
 * Brings up the cloud account and the relay node once the service is attached, and ends their work
 * again. attach publishes both pointers under mu_ and leaves the network check to a task, resume,
 * so it never waits for the network check itself. Callers take copies through nodeOrNil and
 * accountOrNil, which are null until then. devicesNow joins account, node, Syncer and service into
 * one picture.
 */
#include "devicepages/devicepages.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "cloud/cloud.hpp"
#include "devicepages/cloud.hpp"
#include "devicepages/devices.hpp"
#include "devicepages/node.hpp"
#include "relay/identity.hpp"
#include "secrets/secrets.hpp"
#include "service/service.hpp"

namespace zorv::devicepages {

cloudSide::cloudSide(DevicesSeam seam) : seam_(std::move(seam)) {}

cloudSide::~cloudSide() { close(); }

void cloudSide::attach(const std::shared_ptr<::zorv::service::Service>& svc) {
  std::filesystem::path data = std::filesystem::path(svc->Paths().State).parent_path();
  std::shared_ptr<secrets::Store> store =
      seam_.Secrets
          ? std::make_shared<secrets::Store>((data / "cloud").string(), seam_.Secrets,
                                             base::Logger::Default())
          : std::shared_ptr<secrets::Store>(secrets::Store::New((data / "cloud").string()));
  // Both records are moved before the account and the node are built from the store, so they find
  // what the JSON files held.
  detail::moveIntoStore(*store, std::string(relay::kIdentityRecord),
                        (data / "relay" / "identity.json").string());
  detail::moveIntoStore(*store, std::string(cloud::kSessionRecord),
                        (data / "cloud" / "session.json").string());
  auto a = account::newAccount(*this, detail::relayURL(), store);
  if (!a) {
    base::Logger::Default().Warn("Zorv Cloud isn't available", {{"err", a.error()}});
    return;
  }
  auto n = node::newNode(*this, svc, *store);
  if (!n) {
    base::Logger::Default().Warn("Zorv Cloud isn't available", {{"err", n.error()}});
    return;
  }
  {
    // Published together, and only when both were made: if the node fails, the account isn't kept
    // either.
    std::lock_guard lock(mu_);
    account_ = *a;
    node_ = *n;
  }
  bool phone = svc->Settings().Config().Phone;
  goCloud([this, n = *n, phone] { resume(n, phone); });
}

void cloudSide::resume(const std::shared_ptr<node>& n, bool phone) {
  auto a = accountOrNil();
  if (!a) return;
  auto [ctx, release] = base::WithTimeout(cloudLife(), std::chrono::seconds(30));
  if (base::Error err = a->refresh(ctx)) {
    base::Logger::Default().Info("couldn't check the Zorv Cloud account", {{"err", err}});
  } else if (!a->token().empty()) {
    a->join(ctx, n.get());
  }
  release();
  a->emit();
  // A failed refresh is only logged above, so a computer that starts offline still starts its node
  // while it holds a token.
  if (phone && !a->token().empty()) n->start();
  n->emit();
}

void cloudSide::refused(const std::shared_ptr<node>& n, int code) {
  auto a = accountOrNil();
  if (!a || !a->stale()) return;
  auto [ctx, release] = base::WithTimeout(cloudLife(), std::chrono::seconds(30));
  base::Error err = a->refresh(ctx);
  // Being signed out is an answer and goes on to end the node; any other failure settles nothing
  // and leaves the node as it is.
  if (err && !base::Is(err, cloud::ErrSignedOut)) {
    release();
    return;
  }
  bool signed_in = !a->token().empty();
  // With 403 and a token the computer joins again; with 401 and a token it only announces its
  // state; without a token the node ends whatever the code.
  if (code == 403 && signed_in) a->join(ctx, n.get());
  release();
  if (!signed_in) n->end();
  a->emit();
  n->emit();
}

std::shared_ptr<node> cloudSide::nodeOrNil() {
  std::lock_guard lock(mu_);
  return node_;
}

std::shared_ptr<account> cloudSide::accountOrNil() {
  std::lock_guard lock(mu_);
  return account_;
}

const base::Context& cloudSide::cloudLife() const { return tasks_->Context(); }

// Refused only once the pages close, when the work is moot.
void cloudSide::goCloud(std::function<void()> fn) { (void)tasks_->Go(std::move(fn)); }

void cloudSide::close() {
  // New tasks are shut out first, then the running ones are cancelled and waited for. They use the
  // node, so it closes last.
  tasks_->Close();
  tasks_->Cancel();
  (void)tasks_->Wait(base::Context::Background());  // every task ends with the context
  if (auto n = nodeOrNil()) n->close();
}

void cloudSide::devicesChanged() {
  auto n = nodeOrNil();
  if (!n) return;
  if (auto d = n->syncPieces()) d->changed();
}

Devices cloudSide::devicesNow() {
  std::shared_ptr<node> n;
  std::shared_ptr<account> a;
  {
    // Copied under the lock but used outside it, because thisName below takes mu_ again through
    // accountOrNil.
    std::lock_guard lock(mu_);
    n = node_;
    a = account_;
  }
  Devices out;
  if (a) out.SignedIn = a->status().SignedIn;
  auto d = n ? n->syncPieces() : nullptr;
  if (!d) return out;
  out.On = n->on();
  out.This = n->thisName();
  if (a) {
    const std::string me = n->identity().ID();
    for (const auto& listed : a->devices()) {
      if (listed.Kind != "node" || listed.ID == me) continue;
      out.Computers->push_back(
          {listed.ID, listed.Name, listed.Online, listed.Seen, d->direct->Route(listed.ID)});
    }
  }
  out.Relay = d->relay->Usage();
  devsync::View v = d->sync->View();
  // A list the view lacks keeps its empty default instead of becoming null.
  if (v.links) out.Links = std::move(v.links);
  if (v.outgoing) out.Outgoing = std::move(v.outgoing);
  if (v.incoming) out.Incoming = std::move(v.incoming);
  if (auto svc = service()) {
    std::vector<std::pair<std::string, std::string>> lists;
    for (const auto& s : (*svc)->Subscriptions().List()) lists.push_back({s.Directory, s.Title});
    auto offered = detail::suggestions((*svc)->Settings().Config().DownloadDir, lists);
    out.Folders = offered.empty() ? std::nullopt : std::make_optional(std::move(offered));
  }
  return out;
}

}  // namespace zorv::devicepages
