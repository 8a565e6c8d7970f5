// The browser side as the service sees it: the browser protocol's handler, the browsers' contact
// and extension build, the Spotify session a browser hands over, and the media behind a page
// asked of a browser.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "pagedl/pagedl.hpp"
#include "protocol/protocol.hpp"
#include "service/settings.hpp"
#include "spotify/spotify.hpp"

namespace zorv::service {

class Browser {
 public:
  // browser_wait: how long after the start a page waits for the first browser to connect.
  Browser(Settings& settings, base::Logger log, base::Duration browser_wait);

  // The handler the browsers talk to; none until the service sets it.
  void SetHandler(std::shared_ptr<protocol::Handler> handler);
  std::shared_ptr<protocol::Handler> Handler();
  // The program quits: pages stop asking the browsers.
  void Close();

  // When a browser last spoke; zero before the first time.
  base::Time LastContact();
  void OnBrowserContact(std::function<void()> listener);
  // The build of a browser's extension older than this program's, once one said so.
  std::string BrowserBuild();
  void OnExtensionBehind(std::function<void(const std::string&)> listener);

  // What the handler tells: a browser spoke (the first time of this run is remembered in the
  // settings and told to the listeners); a browser's extension is behind; a browser subscribed.
  void Contact();
  void Behind(const std::string& build);
  void Subscribed();

  // The Spotify session a browser handed over last, and keeping a new one (waking whoever waits
  // for one).
  std::shared_ptr<const spotify::Session> SpotifySession();
  void KeepSpotify(std::shared_ptr<const spotify::Session> session);
  // A session that reads Liked Songs, asking a browser for one unless a fresh one is held (or
  // force); whether a browser was asked.
  std::pair<std::shared_ptr<const spotify::Session>, bool> SpotifyFor(const base::Context& ctx,
                                                                      bool force);
  // How long a held Spotify session is used without asking, and how long SpotifyFor waits for a
  // browser's session; tests shorten them.
  base::Duration SpotifyFresh = std::chrono::minutes(50);
  base::Duration SpotifyWait = std::chrono::seconds(45);

  // The media behind a page, asked of a browser; just after the start it waits a little for the
  // first browser to connect.
  base::Result<pagedl::Source> Resolve(const base::Context& ctx, const pagedl::Request& request);

 private:
  Settings& settings_;
  const base::Logger log_;
  const base::Duration browser_wait_;
  const base::MonoClock::time_point started_;

  // Taken only to read or write the fields below and to copy listener lists; a leaf.
  std::mutex mu_;
  std::shared_ptr<protocol::Handler> handler_;
  bool closing_ = false;
  base::Time contact_;
  std::vector<std::function<void()>> on_contact_;
  std::vector<std::function<void(const std::string&)>> on_behind_;
  std::string browser_build_;
  std::shared_ptr<const spotify::Session> spotify_session_;
  base::Time spotify_at_;
  // One-shot wake-up signals: cancelled (waking every waiter) and replaced when a Spotify
  // session is kept, and when a browser subscribes.
  std::pair<base::Context, base::CancelFunc> spotify_new_ = base::WithCancel({});
  std::pair<base::Context, base::CancelFunc> browser_new_ = base::WithCancel({});
};

}  // namespace zorv::service
