/*
 * Runs update checks from a timed loop or on request and publishes their results as a State. Both
 * ways end in check, which holds run_ for its whole length, while mu_ is taken only for short
 * reads and writes of state_, so State() can answer during a long download. State changes go
 * through set, which calls Changed after mu_ is released. Changed and Tell run with run_ held, so
 * neither may start a check on the same thread.
 */
#include "updates/updates.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "base/file.hpp"
#include "base/format.hpp"

namespace zorv::updates {

namespace {

constexpr base::Duration kEvery = std::chrono::hours(1);
constexpr base::Duration kMinGap = std::chrono::minutes(5);

// d rounded to whole seconds, halves away from zero.
base::Duration roundToSecond(base::Duration d) {
  using std::chrono::seconds;
  auto whole = std::chrono::duration_cast<seconds>(d);
  base::Duration rest = d - whole;
  if (rest >= std::chrono::milliseconds(500)) whole += seconds(1);
  return whole;
}

}  // namespace

Updater::Updater(Options options) : o_(std::move(options)) { state_.Version = o_.Version; }

void Updater::Run(const base::Context& ctx) {
  if (!o_.Wait(ctx, o_.FirstWait)) return;
  for (;;) {
    check(ctx);
    if (!o_.Wait(ctx, kEvery)) return;
  }
}

std::pair<State, base::Error> Updater::CheckNow(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    // Before the first check CheckedAt is zero, and the largest duration lets the request through.
    base::Duration since =
        state_.CheckedAt.IsZero() ? base::Duration::max() : o_.Now() - state_.CheckedAt;
    if (since < kMinGap) {
      ErrTooSoon too_soon{kMinGap - since};
      // The text rounds the wait while ErrTooSoon keeps it exact: 1m23.456789012s after a check,
      // Wait is 3m36.543210988s and the text says 3m37s.
      std::string text =
          base::Sprintf("checked %s ago; try again in %s", base::FormatDuration(since),
                        base::FormatDuration(roundToSecond(too_soon.Wait)));
      return {state_, base::MakeKind(too_soon, std::move(text))};
    }
  }
  check(ctx);
  ::zorv::updates::State s = State();
  base::Error err;
  if (!s.Error.empty()) err = base::New(s.Error);
  return {std::move(s), err};
}

State Updater::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void Updater::set(const std::function<void(::zorv::updates::State&)>& change) {
  ::zorv::updates::State copy;
  {
    std::lock_guard lock(mu_);
    change(state_);
    // Changed gets this copy once mu_ is free, so it may call State() without blocking itself.
    copy = state_;
  }
  if (Changed) Changed(copy);
}

void Updater::check(const base::Context& ctx) {
  std::lock_guard running(run_);
  set([](::zorv::updates::State& s) { s.Checking = true; });

  auto [f, refresh_err] = o_.Checker->Refresh(ctx);
  // A failed refresh doesn't end the check: the steps below go on with the feed that came back
  // beside the error.
  if (refresh_err) log().Warn("couldn't check Zorv's feed", {{"err", refresh_err}});

  o_.UpdateYtDLP(ctx, o_.YtDLP, f.YtDLP, log());

  std::optional<feed::Release> newer;
  std::string installer;
  base::Error download_err;
  if (o_.Packaged) {
    newer = f.Newer(o_.Version);
    // Old installers left are swept by the next check.
    if (!newer) (void)base::RemoveAll(o_.Dir);
    std::string this_kind = o_.Kind();
    if (newer && !this_kind.empty()) {
      if (auto file = newer->Files.find(this_kind); file != newer->Files.end()) {
        auto got = o_.Download(ctx, file->second, o_.Dir);
        if (!got) {
          download_err = got.error();
          log().Warn("couldn't download Zorv",
                     {{"version", newer->Version}, {"err", download_err}});
        } else {
          installer = *got;
          if (installer != State().Installer) {
            log().Info("downloaded Zorv", {{"version", newer->Version}, {"installer", installer}});
          }
        }
      }
    }
  }

  set([&](::zorv::updates::State& s) {
    s.Checking = false;
    s.CheckedAt = o_.Now();
    s.Latest = newer;
    s.Installer = installer;
    // A feed error hides a download error; with neither, the text of the check before is cleared.
    if (refresh_err) {
      s.Error = refresh_err.Message();
    } else if (download_err) {
      s.Error = "Zorv " + newer->Version + " couldn't be downloaded: " + download_err.Message();
    } else {
      s.Error.clear();
    }
  });

  // Checker->Tell is asked last, so a failed download doesn't use up the one report of this
  // version.
  if (newer && !download_err && Tell && o_.Checker->Tell(newer)) Tell(*newer, installer);
}

}  // namespace zorv::updates
