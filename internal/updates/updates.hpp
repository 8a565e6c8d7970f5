// The update checks of the desktop program: 30 seconds after start, then an hour after each check
// has ended, and whenever the user asks, but not within five minutes of the last. Each check reads
// the signed feed, brings yt-dlp to the version the feed names and, in a packaged build, fetches
// and proves the installer of a newer release. The Updater keeps a State for the window and the
// tray, reports every change of it, and reports a newly found release once per version.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "feed/feed.hpp"
#include "tools/tools.hpp"
#include "update/update.hpp"

namespace zorv::updates {

// What the window shows of the updates.
struct State {
  std::string Version;                  // this program's version
  std::optional<feed::Release> Latest;  // the newer release the last check found
  std::string Installer;                // its proven installer; empty when none is ready
  base::Time CheckedAt;                 // when the last check ended; zero before the first
  bool Checking = false;                // a check is running
  std::string Error;                    // what went wrong in the last check
};

// The refusal of a check asked for too soon; Wait is the time until one is allowed.
struct ErrTooSoon {
  base::Duration Wait{0};
};

// What start-up gives an Updater, and the steps it takes: each step is the real one unless
// replaced.
struct Options {
  std::shared_ptr<feed::Checker> Checker;
  std::string Version;  // the build's version text, "dev" without one
  bool Packaged = false;
  std::string YtDLP;                // the writable yt-dlp copy; empty when none ships
  std::string Dir;                  // the update folder
  std::optional<base::Logger> Log;  // the default logger when unset

  // Fetches and proves a release's installer into the update folder; its path.
  std::function<base::Result<std::string>(const base::Context&, const feed::File&,
                                          const std::string& dir)>
      Download = update::Download;
  // Brings the yt-dlp copy to the feed's version, reporting to the log.
  std::function<void(const base::Context&, const std::string& ytdlp, const std::string& version,
                     const base::Logger&)>
      UpdateYtDLP = tools::UpdateYtDLP;
  // The installer kind this copy takes; empty when it can't update itself.
  std::function<std::string()> Kind = update::Kind;
  // The wait before the first check.
  base::Duration FirstWait = std::chrono::seconds(30);
  std::function<base::Time()> Now = base::Time::Now;
  // Waits d unless the context ends first; true when the full time passed.
  std::function<bool(const base::Context&, base::Duration)> Wait = base::Sleep;
};

class Updater {
 public:
  explicit Updater(Options options);

  // Set by the window: called after every change of the state, and once per newly found release
  // with its installer's path (empty when none was fetched). Both are called one check at a time.
  std::function<void(const ::zorv::updates::State&)> Changed;
  std::function<void(const feed::Release&, const std::string& installer)> Tell;

  // The schedule; returns when the context ends.
  void Run(const base::Context& ctx);

  // A check on request. Within five minutes of the last check it only returns the state with an
  // ErrTooSoon; otherwise it checks and returns the new state, with an error holding the state's
  // Error when that is not empty.
  [[nodiscard]] std::pair<::zorv::updates::State, base::Error> CheckNow(const base::Context& ctx);

  // A copy of the state.
  ::zorv::updates::State State();

 private:
  void check(const base::Context& ctx);
  void set(const std::function<void(::zorv::updates::State&)>& change);
  base::Logger log() const { return o_.Log ? *o_.Log : base::Logger::Default(); }

  const Options o_;
  base::Mutex mu_;  // guards state_
  ::zorv::updates::State state_;
  std::mutex run_;  // one check at a time
};

}  // namespace zorv::updates
