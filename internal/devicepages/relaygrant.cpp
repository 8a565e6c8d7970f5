#include "devicepages/relaygrant.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/file.hpp"
#include "base/oserror.hpp"
#include "devsync/transport.hpp"

namespace zorv::devicepages {

namespace {

const base::Error errSignedOut = base::New("not signed in to Zorv Cloud");

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes text to path + ".tmp" (0600), flushes it and renames it over path: a power cut leaves
// the old ledger or the new one, never an empty one whose open grants would go unsettled.
base::Error writeLedger(const std::string& path, const std::string& text) {
  if (base::Error err = base::MakeDirs(parentOf(path), 0755)) return err;
  const std::string tmp = path + ".tmp";
  auto opened = base::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened) return opened.error();
  base::ScopedFd fd = std::move(*opened);
  // An earlier temporary file is replaced, whatever mode it had.
  if (::fchmod(fd.get(), 0600) != 0) return base::PathError("chmod", tmp, errno);
  base::Error err = base::WriteAll(fd.get(), text, tmp);
  if (!err) err = base::SyncData(fd.get(), tmp);
  if (int code = fd.Close(); code != 0 && !err) err = base::PathError("close", tmp, code);
  if (!err) err = base::Rename(tmp, path);
  return err;
}

}  // namespace

std::unique_ptr<cloudRelay> newCloudRelay(relayOptions options, std::string ledger) {
  std::unique_ptr<cloudRelay> r(new cloudRelay(std::move(options), std::move(ledger)));
  auto text = base::ReadFile(r->ledger_);
  if (!text) return r;
  relayLedger file;
  if (base::json::Unmarshal(*text, &file)) return r;
  // Grants of an earlier run are never continued, only settled with their last count.
  r->pending_ = std::move(file.pending);
  for (const auto& [id, used] : file.open) r->pending_.push_back({id, used});
  r->save();
  if (!r->pending_.empty()) r->startFlush();
  return r;
}

cloudRelay::cloudRelay(relayOptions options, std::string ledger)
    : opt_(std::move(options)), ledger_(std::move(ledger)) {
  if (!opt_.account) opt_.account = [] { return relayAccount{}; };
  if (!opt_.devicesChanged) opt_.devicesChanged = [] {};
  if (!opt_.log) opt_.log = base::Logger::Default();
  if (!opt_.now) opt_.now = [] { return base::Time::Now(); };
}

cloudRelay::~cloudRelay() {
  tasks_.Close();
  tasks_.Cancel();
  (void)tasks_.Wait(base::Context::Background());  // without a deadline: every report ended
}

bool cloudRelay::Wait(const base::Context& ctx) {
  while (!ctx.Done()) {
    {
      std::lock_guard lock(mu_);
      if (!flushing_ && tasks_.Live() == 0) return true;
    }
    (void)base::Sleep(ctx, std::chrono::milliseconds(10));  // an ended ctx ends the loop
  }
  return false;
}

relayAccount cloudRelay::account() { return opt_.account(); }

base::Result<devicepages::Grant> cloudRelay::Grant(const base::Context& ctx) {
  std::vector<cloud::RelaySettle> taken;
  {
    std::lock_guard lock(mu_);
    if (!refused_.IsZero() && opt_.now().Sub(refused_) < kRefusalFor) return base::Fail(limit_);
    taken.swap(pending_);
  }
  const relayAccount acct = account();
  if (!acct.client || acct.token.empty()) {
    requeue(std::move(taken));
    return base::Fail(errSignedOut);
  }
  auto reply = acct.client->Relay(ctx, acct.token, taken, true);
  if (!reply) {
    if (const cloud::RelayLimit* refusal = base::As<cloud::RelayLimit>(reply.error())) {
      base::Error limit = base::Errorf("%w: %w", devsync::ErrRelayUsedUp, reply.error());
      {
        std::lock_guard lock(mu_);
        refused_ = opt_.now();
        usage_ = refusal->Usage;
        limit_ = limit;
      }
      // The settlements the refused request carried are not sent again.
      opt_.devicesChanged();
      return base::Fail(limit);
    }
    requeue(std::move(taken));
    return base::Fail(reply.error());
  }
  devicepages::Grant grant{.ID = reply->Grant.ID, .Bytes = reply->Grant.Bytes};
  for (const cloud::RelayServer& s : reply->Grant.Servers)
    grant.Servers.push_back({s.URLs, s.Username, s.Credential});
  {
    std::lock_guard lock(mu_);
    usage_ = reply->Usage;
    open_[grant.ID] = 0;
  }
  save();
  opt_.devicesChanged();
  return grant;
}

void cloudRelay::Progress(const std::string& id, int64_t used) {
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end() || it->second == used) return;
    it->second = used;
  }
  save();
}

void cloudRelay::Settle(const std::string& id, int64_t used) {
  {
    std::lock_guard lock(mu_);
    open_.erase(id);
  }
  requeue({{id, used}});
  save();
  startFlush();
}

cloud::RelayUsage cloudRelay::Usage() {
  std::lock_guard lock(mu_);
  return usage_;
}

void cloudRelay::requeue(std::vector<cloud::RelaySettle> settlements) {
  if (settlements.empty()) return;
  std::lock_guard lock(mu_);
  pending_.insert(pending_.end(), std::make_move_iterator(settlements.begin()),
                  std::make_move_iterator(settlements.end()));
}

void cloudRelay::startFlush() {
  // Refused only while the ledger is being destroyed; the settlements stay in the file.
  (void)tasks_.Go([this] { flush(); });
}

void cloudRelay::flush() {
  std::vector<cloud::RelaySettle> taken;
  {
    std::lock_guard lock(mu_);
    if (flushing_ || pending_.empty()) return;
    flushing_ = true;
    taken.swap(pending_);
  }
  // After a report that worked, settlements queued meanwhile go out at once: the next grant may
  // not come for days, and the account would show their bytes as held until then.
  for (;;) {
    const relayAccount acct = account();
    if (!acct.client || acct.token.empty()) {
      requeue(std::move(taken));
      break;
    }
    auto [ctx, cancel] = base::WithTimeout(tasks_.Context(), opt_.reportWithin);
    auto reply = acct.client->Relay(ctx, acct.token, taken, false);
    cancel();
    if (!reply) {
      opt_.log->Info("couldn't report what the relay carried", {{"err", reply.error()}});
      requeue(std::move(taken));
      break;
    }
    {
      std::lock_guard lock(mu_);
      usage_ = reply->Usage;
    }
    save();
    opt_.devicesChanged();
    std::lock_guard lock(mu_);
    taken.clear();
    taken.swap(pending_);
    // Checked and cleared under one lock: a settle queued after this sees no report under way.
    if (taken.empty()) {
      flushing_ = false;
      return;
    }
  }
  std::lock_guard lock(mu_);
  flushing_ = false;
}

void cloudRelay::save() {
  relayLedger copy;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    copy.open = open_;
    copy.pending = pending_;
    seq = ++save_seq_;
  }
  const std::string text = base::json::Marshal(copy);
  std::lock_guard one_at_a_time(save_mu_);
  if (saved_seq_ > seq) return;  // a newer state is on disk already
  // A failed write is not reported: the state in memory stays, and the next save writes it all.
  if (writeLedger(ledger_, text)) return;
  saved_seq_ = seq;
}

}  // namespace zorv::devicepages
