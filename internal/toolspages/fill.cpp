// The Tools page's subtitles and lyrics run, and the user's OpenSubtitles settings behind it.
#include "toolspages/fill.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "base/path.hpp"
#include "base/trim.hpp"
#include "bind/bind.hpp"
#include "toolspages/toolspages.hpp"
#include "web/web.hpp"

namespace zorv::toolspages {

namespace {

// The one secret that holds the OpenSubtitles settings, and its record.
constexpr std::string_view kSecret = "opensubtitles";

// The JSON record kept under kSecret. An empty user or password is left out, so an account with a
// key alone is stored with its "key" field only.
struct storedCredentials {
  std::string key;
  std::string user;
  std::string password;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("key", &storedCredentials::key),
                           F("user", &storedCredentials::user, kOmitEmpty),
                           F("password", &storedCredentials::password, kOmitEmpty));
  }
};

}  // namespace

namespace detail {

// Keeps the order in which the languages were asked for, as each one is checked against those
// already taken. For example, {" en", "de", "en "} gives {"en", "de"}, and {" "} with the fallback
// "fr" gives {"fr"}.
std::vector<std::string> fillLanguages(const std::vector<std::string>& wanted,
                                       const std::string& fallback) {
  std::vector<std::string> out;
  for (const auto& w : wanted) {
    std::string lang(base::TrimSpace(w));
    if (lang.empty() || std::find(out.begin(), out.end(), lang) != out.end()) continue;
    out.push_back(std::move(lang));
  }
  if (out.empty()) out.push_back(fallback);
  return out;
}

}  // namespace detail

// The lambdas capture this, so the tool must outlive the table. Served calls are handed the
// running service and fail with the seam's error while there is none.
void fillTool::addMethods(bind::Table& t) {
  using bind::Svc;
  t.Served("Start", [this](const base::Context& ctx, const Svc& svc, FillRequest request) {
    return Start(ctx, svc, request);
  });
  t.Served("Stop", [this](const base::Context&, const Svc&) { Stop(); });
  // Without the service the page still gets an account: an empty one.
  t.Plain("OpenSubtitles", [this](const base::Context&) {
    auto svc = seam_.service();
    return svc ? OpenSubtitles(**svc) : OpenSubtitlesAccount{};
  });
  t.Served("SetOpenSubtitles", [this](const base::Context& ctx, const Svc& svc, std::string key,
                                      std::string user, std::string password) {
    return SetOpenSubtitles(ctx, *svc, std::move(key), std::move(user), std::move(password));
  });
}

// Turns the page's request into a complete FillJob before the job starts. A missing key or a bad
// site address is thus returned from the call itself, not sent later in "fill:done".
base::Error fillTool::Start(const base::Context&,
                            const std::shared_ptr<::zorv::service::Service>& svc,
                            const FillRequest& request) {
  ::zorv::service::FillJob job;
  bool videos = false;
  for (const auto& p : request.Paths) {
    // Paths of no known media kind and relative paths are skipped without an error. The flag
    // videos is set only by files that are kept, since it decides below whether a subtitle source
    // is needed.
    auto kind = media::KindOf(p);
    if (!kind || !p.starts_with('/')) continue;
    videos = videos || *kind == "video";
    job.Files.push_back({base::CleanPath(p), *kind});
  }
  job.Languages =
      detail::fillLanguages(request.Languages, svc->Settings().Config().Captions.Language);
  job.Lyrics = request.Lyrics;
  job.Sidecar = request.Sidecar;

  // The source is set up only when a video is among the files. A run of songs alone therefore
  // starts even if no OpenSubtitles key is stored or the site address is empty.
  if (videos && request.Subtitles == "opensubtitles") {
    auto finder = openSubtitles(*svc);
    if (!finder) return finder.error();
    job.Subtitles = *finder;
  } else if (videos && request.Subtitles == "site") {
    auto [url, ok] = web::Address(base::TrimSpace(request.Site));
    if (!url || !ok) return ErrNoSite;
    job.Subtitles = svc->FillIn().SiteSubtitles(url->String());
  }
  // The lambda owns the job and a share of the service, because the run goes on after Start has
  // returned and its request is gone.
  return tools_.runs().start(
      "fill", false,
      [this, svc, job = std::move(job)](const base::Context& ctx) { fillRun(ctx, svc, job); });
}

// The body of the job "fill". It logs, counts and sends on each result as Fill reports it, then
// logs a summary and sends one "fill:done", whether the run finished, failed or was stopped.
void fillTool::fillRun(const base::Context& ctx,
                       const std::shared_ptr<::zorv::service::Service>& svc,
                       const ::zorv::service::FillJob& job) {
  auto began = base::MonoClock::now();
  std::map<std::string, int64_t> counts;
  base::Error err = svc->FillIn().Fill(ctx, job, [&](size_t index, const fill::Result& r) {
    if (r.Status == fill::kDone) {
      seam_.log.Info("gave a file subtitles or lyrics", {{"path", r.Path}, {"detail", r.Detail}});
    } else if (r.Status == fill::kFailed) {
      seam_.log.Warn("couldn't give a file subtitles or lyrics",
                     {{"path", r.Path}, {"err", r.Detail}});
    }
    // A file still being worked on is shown to the page but not counted, so that the summary holds
    // outcomes only.
    if (r.Status != fill::kWorking) counts[r.Status]++;
    tools_.emit<"fill:file">(FillProgress{static_cast<int64_t>(index), r});
  });
  // Both conditions matter: a run that Fill completed without an error counts as finished even if
  // it was cancelled at the last moment.
  bool stopped = err && ctx.Done();
  auto took = std::chrono::round<std::chrono::seconds>(base::MonoClock::now() - began);
  seam_.log.Info("gave files their subtitles and lyrics",
                 {{"files", job.Files.size()},
                  {"done", counts[std::string(fill::kDone)]},
                  {"none", counts[std::string(fill::kNone)]},
                  {"failed", counts[std::string(fill::kFailed)]},
                  {"took", base::Duration(took)},
                  {"stopped", stopped}});
  // The error stays empty for a stopped run, so the page doesn't show the user's own stop as a
  // failure.
  FillDone done;
  if (err && !stopped) {
    seam_.log.Warn("couldn't finish the Tools page's run", {{"err", err}});
    done.Error = err.Message();
  }
  tools_.emit<"fill:done">(done);
}

// Cancels by the name that Start registered, so the two strings must stay the same.
void fillTool::Stop() { tools_.runs().cancel("fill"); }

// Opens the store afresh on each call. Its folder lies beside the state file: with the state at
// /data/state.json it is /data/opensubtitles. When the seam brings its own Secrets, the store is
// built on those instead.
std::unique_ptr<secrets::Store> fillTool::store(const ::zorv::service::Service& svc) {
  std::string dir =
      (std::filesystem::path(svc.Paths().State).parent_path() / std::string(kSecret)).string();
  if (!seam_.Secrets) return secrets::Store::New(dir);
  return std::make_unique<secrets::Store>(dir, seam_.Secrets, seam_.log);
}

base::Result<fillTool::credentials> fillTool::readCredentials(const ::zorv::service::Service& svc) {
  auto kept = store(svc)->Get(std::string(kSecret));
  if (!kept) return base::Fail(kept.error());
  // Nothing stored is not a failure: it gives empty credentials, and callers tell by the empty
  // key. A record that can't be parsed is an error.
  if (!*kept) return credentials{};
  storedCredentials c;
  if (base::Error err = base::json::Unmarshal(**kept, &c)) {
    return base::Fail(base::Wrap(err, "reading the OpenSubtitles settings"));
  }
  return credentials{c.key, c.user, c.password};
}

// Builds a client from whatever credentials it is given, so that SetOpenSubtitles can check new
// ones before they are stored.
std::shared_ptr<fill::OpenSubtitles> fillTool::client(const credentials& c) const {
  auto os = std::make_shared<fill::OpenSubtitles>();
  os->Key = c.key;
  os->User = c.user;
  os->Password = c.password;
  os->UserAgent = ::zorv::service::UserAgent();
  os->Base = seam_.OpenSubtitles;
  return os;
}

// The client for a run, made from the stored settings. An empty key becomes ErrNoAPIKey here,
// which Start returns to the page.
base::Result<std::shared_ptr<fill::OpenSubtitles>> fillTool::openSubtitles(
    const ::zorv::service::Service& svc) {
  auto c = readCredentials(svc);
  if (!c) return base::Fail(c.error());
  if (c->key.empty()) return base::Fail(fill::ErrNoAPIKey);
  return client(*c);
}

// Settings that can't be read look the same to the page as none at all. A run started with them
// still reports the real error through openSubtitles.
OpenSubtitlesAccount fillTool::OpenSubtitles(const ::zorv::service::Service& svc) {
  auto c = readCredentials(svc);
  if (!c) return {};
  return {!c->key.empty(), c->user};
}

// Stores new settings only after the service has accepted them, so a failed check leaves the old
// ones in place.
base::Result<OpenSubtitlesAccount> fillTool::SetOpenSubtitles(const base::Context& ctx,
                                                              const ::zorv::service::Service& svc,
                                                              std::string key, std::string user,
                                                              std::string password) {
  auto s = store(svc);
  // The key and user name are trimmed, but the password is taken exactly as typed, since spaces
  // may belong to it.
  key = std::string(base::TrimSpace(key));
  user = std::string(base::TrimSpace(user));
  // An empty key removes the whole record, user name and password included, whatever else was
  // passed.
  if (key.empty()) {
    if (base::Error err = s->Delete(std::string(kSecret))) return base::Fail(err);
    return OpenSubtitlesAccount{};
  }
  if (!user.empty() && password.empty()) return base::Fail(ErrNoPassword);

  credentials c{key, user, password};
  // The check ends at CheckLimit or with the caller's context, whichever comes first.
  auto [limited, release] = base::WithTimeout(ctx, seam_.CheckLimit);
  base::Error checked = client(c)->Check(limited);
  release();
  if (checked) return base::Fail(checked);

  std::string json = base::json::Marshal(storedCredentials{key, user, password});
  if (base::Error err = s->Set(std::string(kSecret), json)) return base::Fail(err);
  return OpenSubtitlesAccount{true, user};
}

}  // namespace zorv::toolspages
