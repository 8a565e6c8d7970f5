/*
 * Holds what the service knows of its browsers and lets callers wait for them. Contacts,
 * subscriptions and sessions change the state under mu_; SpotifyFor and Resolve copy what they
 * need and call the handler with the lock released. Wake-ups travel through one-shot contexts: a
 * waiter copies the current one, and the writer cancels it and puts a new one in its place.
 */
#include "service/browser.hpp"

#include <condition_variable>

#include "base/blocking.hpp"

namespace zorv::service {

Browser::Browser(Settings& settings, base::Logger log, base::Duration browser_wait)
    : settings_(settings),
      log_(std::move(log)),
      browser_wait_(browser_wait),
      started_(base::MonoClock::now()) {}

void Browser::SetHandler(std::shared_ptr<protocol::Handler> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::shared_ptr<protocol::Handler> Browser::Handler() {
  std::lock_guard lock(mu_);
  return handler_;
}

void Browser::Close() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

base::Time Browser::LastContact() {
  std::lock_guard lock(mu_);
  return contact_;
}

void Browser::OnBrowserContact(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  on_contact_.push_back(std::move(listener));
}

void Browser::OnExtensionBehind(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mu_);
  on_behind_.push_back(std::move(listener));
}

std::string Browser::BrowserBuild() {
  std::lock_guard lock(mu_);
  return browser_build_;
}

// The early return lets through just the call that found contact_ zero, so two browsers speaking
// at once can't both tell the listeners. These run on a copy after mu_ is released: the mutex
// isn't recursive, and a listener asking for LastContact would otherwise deadlock.
void Browser::Contact() {
  base::Time previous;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    previous = contact_;
    contact_ = base::Time::Now();
    listeners = on_contact_;
  }
  if (!previous.IsZero()) return;
  if (!settings_.Config().BrowserConnected) {
    auto updated = settings_.Update([](config::Config& c) { c.BrowserConnected = true; });
    if (!updated) log_.Warn("couldn't remember the browser connection", {{"err", updated.error()}});
  }
  for (const auto& l : listeners) l();
}

// Unlike Contact, each call tells the listeners, even when the build is the same as before.
void Browser::Behind(const std::string& build) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mu_);
    browser_build_ = build;
    listeners = on_behind_;
  }
  for (const auto& l : listeners) l(build);
}

void Browser::Subscribed() {
  std::lock_guard lock(mu_);
  // Cancelled before it is replaced: waiters hold copies of the old context, and it would be lost
  // to them afterwards.
  browser_new_.second();
  browser_new_ = base::WithCancel({});
}

std::shared_ptr<const spotify::Session> Browser::SpotifySession() {
  std::lock_guard lock(mu_);
  return spotify_session_;
}

void Browser::KeepSpotify(std::shared_ptr<const spotify::Session> session) {
  std::lock_guard lock(mu_);
  spotify_session_ = std::move(session);
  spotify_at_ = base::Time::Now();
  spotify_new_.second();
  spotify_new_ = base::WithCancel({});
}

std::pair<std::shared_ptr<const spotify::Session>, bool> Browser::SpotifyFor(
    const base::Context& ctx, bool force) {
  std::shared_ptr<const spotify::Session> held;
  base::Time at;
  base::Context session_new, browser_new;
  std::shared_ptr<protocol::Handler> handler;
  {
    std::lock_guard lock(mu_);
    held = spotify_session_;
    at = spotify_at_;
    // Copied under the same lock as the session: one kept after this point cancels the copy, so
    // its wake-up can't be missed.
    session_new = spotify_new_.first;
    browser_new = browser_new_.first;
    handler = handler_;
  }
  // With the default 50 minutes, a session kept 49 minutes ago is returned without asking a
  // browser.
  if (spotify::ReadsLiked(held.get()) && !force && base::Time::Now() - at < SpotifyFresh) {
    return {held, false};
  }
  if (!handler) return {held, false};
  if (!handler->WantSpotify(spotify::LikedQueries())) return {held, false};

  auto until = base::MonoClock::now() + SpotifyWait;
  base::Mutex m;
  base::CondVar cv;
  auto wake = [&] {
    std::lock_guard lock(m);
    cv.notify_all();
  };
  for (;;) {
    {
      base::Registration on_ctx = ctx.OnDone(wake);
      base::Registration on_session = session_new.OnDone(wake);
      base::Registration on_browser = browser_new.OnDone(wake);
      // Locked after the registrations, so a wake run inside OnDone wouldn't block on m, and
      // released before they are destroyed.
      std::unique_lock lock(m);
      cv.wait_until(lock, until,
                    [&] { return ctx.Done() || session_new.Done() || browser_new.Done(); });
    }
    // Cancelled or timed out: the session held now is returned, which may be null or unable to
    // read Liked Songs, so the caller has to check it.
    if (ctx.Done() || (!session_new.Done() && !browser_new.Done())) {
      return {SpotifySession(), true};
    }
    // A new browser is asked too, and the full wait starts over if WantSpotify agrees: one
    // subscribing after 40 of 45 seconds moves the end to 85. The signal must be renewed, or the
    // loop would spin on a context that stays done.
    if (browser_new.Done()) {
      {
        std::lock_guard lock(mu_);
        browser_new = browser_new_.first;
      }
      if (handler->WantSpotify(spotify::LikedQueries())) {
        until = base::MonoClock::now() + SpotifyWait;
      }
    }
    if (session_new.Done()) {
      {
        std::lock_guard lock(mu_);
        held = spotify_session_;
        session_new = spotify_new_.first;
      }
      // A session that can't read Liked Songs doesn't end the wait; the deadline stays as it was.
      if (spotify::ReadsLiked(held.get())) return {held, true};
    }
  }
}

base::Result<pagedl::Source> Browser::Resolve(const base::Context& ctx,
                                              const pagedl::Request& request) {
  for (;;) {
    bool closing = false;
    bool first_wait = false;
    std::shared_ptr<protocol::Handler> handler;
    {
      std::lock_guard lock(mu_);
      closing = closing_;
      handler = handler_;
      // Not only before the first contact: a browser's first request can come before its
      // subscription is in place, and a resolve asked in between must still wait for it.
      first_wait = base::MonoClock::now() - started_ < browser_wait_;
    }
    if (closing) {
      // The program is quitting: the engine stops this run next, which puts it back in line.
      ctx.Wait();
      return base::Fail(pagedl::BrowserError(ctx.Err(), request));
    }
    base::Error err = pagedl::ErrNoBrowser;
    if (handler) {
      auto src = handler->Resolve(ctx, request);
      if (src) return src;
      err = src.error();
      std::lock_guard lock(mu_);
      // Read again because Close may have run during the handler's call; the next round then takes
      // the closing branch above.
      closing = closing_;
    }
    if (closing) continue;  // the browsers went because the program quits
    // Just after the start no browser may have connected yet: wait a little for one.
    if (base::Is(err, pagedl::ErrNoBrowser) && first_wait && !ctx.Done()) {
      // first_wait dates from the start of the round. With a browser_wait of 10 s, a round begun
      // at 9.9 s still pauses and tries once more, and that next round is the last.
      ctx.WaitFor(std::chrono::milliseconds(250));
      if (!ctx.Done()) continue;
      err = ctx.Err();
    }
    if (!ctx.Done() && handler) {
      log_.Info("the browser brought no fresh link",
                {{"page", base::NoQuery(request.Page)}, {"shown", request.Show}, {"err", err}});
    }
    return base::Fail(pagedl::BrowserError(err, request));
  }
}

}  // namespace zorv::service
