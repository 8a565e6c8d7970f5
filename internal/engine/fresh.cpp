// Fresh links: whether a download's link can be refreshed, replaying a refused caught link
// through its page, marking a dead link as expired with a text that says what happened, and the
// user's two ways of giving a fresh link (Refresh, Relink).
#include "base/format.hpp"
#include "base/texts.hpp"
#include "engine/actions.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "web/web.hpp"

namespace zorv::engine {

namespace detail {

bool isStreamLink(std::string_view address) { return guessKind(address) == kKindStream; }

std::string expiredText(const base::Error& err, bool fresh, bool recaught) {
  const Unfound* unfound = base::As<Unfound>(err);
  if (unfound && recaught) return "the link expired, and " + unfound->Error();
  const Refused* refused = base::As<Refused>(err);
  if (!refused) {
    if (unfound) return unfound->Error();
    if (const WrongLink* wrong = base::As<WrongLink>(err)) return wrong->Error();
    return err.Message();
  }
  if (fresh) {
    return base::Sprintf("the site refused even a fresh link from the page (HTTP %d)",
                         refused->Status);
  }
  if (refused->Partway) {
    return base::Sprintf("the link expired: the site refuses it now (HTTP %d)", refused->Status);
  }
  return base::Sprintf("the site refused the link (HTTP %d), which may have expired",
                       refused->Status);
}

}  // namespace detail

bool Refreshable(const Download& d) {
  const Status& s = d.Status;
  if (s != kStatusError && s != kStatusPaused && s != kStatusQueued && s != kStatusPausing &&
      s != kStatusDownloading) {
    return false;
  }
  return d.Kind == kKindHTTP || d.Caught || detail::isStreamLink(d.URL);
}

base::Error DownloadActions::Refresh(std::string_view id) {
  std::lock_guard lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  if (e_.closed_) return ErrShutDown;
  if (!Refreshable(e->d())) return ErrCantRefresh;
  if (e->d().RefreshPage().empty()) return ErrNoRefreshPage;
  e_.log_.Info("refreshing a download's link", {{"id", e->d().ID}});
  e->say("Asked for a fresh link from its page");
  e_.restart(e, Replay::ShownPage);
  return {};
}

base::Error DownloadActions::Relink(std::string_view id, std::string_view link) {
  if (!web::Address(link).second) return ErrNeedAddress;
  std::lock_guard lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  if (e_.closed_) return ErrShutDown;
  if (!Refreshable(e->d())) return ErrCantRefresh;
  e_.log_.Info("new link for a download", {{"id", e->d().ID}});
  e->say("Given a new link");
  e->edit().URL = std::string(link);
  e->edit().Resolve = false;
  e_.restart(e, Replay::Link);
  return {};
}

// A run that is itself the replay of a refused caught link is not replayed again: a page whose
// resolver keeps giving links without reporting them as fresh would otherwise loop forever.
bool Engine::recatch(const Entry& e, const base::Error& err) {
  const Refused* refused = base::As<Refused>(err);
  const Download& d = e->d();
  if (!refused || !d.Caught || e->fresh || e->recaught || d.Page.empty() || d.Kind != kKindStream) {
    return false;
  }
  log_.Info("the site refused the link the browser caught; playing its page again",
            {{"id", d.ID}, {"status", refused->Status}});
  e->replay = Replay::Page;
  start(e);
  return true;
}

bool Engine::expire(entry& e, const base::Error& err) {
  bool expired = base::As<Unfound>(err) || base::As<WrongLink>(err) ||
                 (base::As<Refused>(err) && Refreshable(e.d()));
  if (!expired) return false;
  e.fails = 0;
  e.edit().Status = std::string(kStatusError);
  e.edit().Expired = true;
  e.edit().Error = detail::expiredText(err, e.fresh, e.recaught);
  e.edit().Note.clear();
  log_.Info("waiting for a fresh link",
            {{"id", e.d().ID}, {"err", base::WithoutQueries(err.Message())}});
  return true;
}

}  // namespace zorv::engine
