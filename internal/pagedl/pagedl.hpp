// The page resolver: a runner in front of the real runners for downloads added with a page
// address whose media address must first be found (by the music search, or by the browser, which
// plays the video or waits for the user to click the file's link and catches the real address
// with its headers and cookies). A job that asks for it is resolved and handed on; any other job
// goes straight to the next runner.
//
//   auto pages = std::make_shared<pagedl::Runner>();
//   pages->Resolver = service;
//   pages->Next = streamdl::New(tools);
//   engine_options.Runners["stream"] = pages;
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "cookies/cookies.hpp"
#include "engine/runner.hpp"
#include "meta/meta.hpp"
#include "subs/subs.hpp"

namespace zorv::pagedl {

// What a resolver is asked.
struct Request {
  std::string Page;      // the page address
  std::string Fallback;  // where else to look for a song ("youtube", "soundcloud" or empty)
  bool Show = false;     // the user must play the video or click the link in the browser
  bool File = false;     // a file link is wanted, not a playing video
  std::string Name;      // the download's file name as far as known
  meta::Tags Tags;
  base::Duration Length{};  // the expected length; zero when unknown
};

// A resolver's answer.
struct Source {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  meta::Tags Tags;      // learned on the way
  bool Caught = false;  // caught live from the page: a fresh link for the download
  std::vector<subs::Track> Captions;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Finds the media behind the page. Failures are already the user's texts (BrowserError).
  virtual base::Result<Source> Resolve(const base::Context& ctx, const Request& request) = 0;
};

inline const base::Error ErrNoBrowser = base::New("no browser with Zorv's extension is open");
inline const base::Error ErrNotPlayed = base::New("the page didn't play the video by itself");

// How long a resolve may take: without the user, and while the user is to act in the browser.
struct Limits {
  base::Duration Find = std::chrono::seconds(60);
  base::Duration Show = std::chrono::seconds(600);
};

struct Runner final : engine::Runner {
  std::shared_ptr<pagedl::Resolver> Resolver;  // none: jobs that need resolving fail
  std::shared_ptr<engine::Runner> Next;        // does the download
  bool Files = false;  // plain files behind this runner (a link to click), not videos to play
  pagedl::Limits Limits;

  base::Error Run(const base::Context& ctx, engine::Job job, engine::Reporter& reporter) override;
};

// The error the user sees for a failed browser resolve: a stop stays a stop; everything else
// becomes an Unfound around ErrNoBrowser, a timeout text, ErrNotPlayed or the error itself.
base::Error BrowserError(const base::Error& err, const Request& request);

namespace detail {
// The download's file name as far as known: its path's base name, its file name or its title.
std::string nameOf(const engine::Job& job);
}  // namespace detail

}  // namespace zorv::pagedl
