// The browser's requests, one function each where there is more to do than one call.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "base/json.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/handoffs.hpp"
#include "protocol/internal.hpp"
#include "protocol/protocol.hpp"
#include "web/web.hpp"

namespace zorv::protocol {

namespace {

using base::Fail;
using base::json::Marshal;

// These refusals answer requests whose optional service in Options is null; the functions below
// return them before calling through that pointer. kListTooLong is the exception: it replaces the
// error of a list reading whose deadline has passed.
const base::Error kCantLook = base::New("can't look at files here");
const base::Error kCantDownloadLinks = base::New("can't download links");
const base::Error kCantList = base::New("can't list playlists");
const base::Error kListTooLong = base::New("reading the list took too long; try again in a moment");
const base::Error kNoProber = base::New("can't look inside links here");
const base::Error kNoSettings = base::New("the settings can't be reached here");
const base::Error kNoFiles = base::New("can't open files here");

// A byte count from a JSON number: any fraction dropped, out-of-range values clamped.
int64_t Bytes(double v) {
  // Written as !(v > 0) rather than v <= 0 so that NaN lands here too; casting NaN to an integer
  // is undefined.
  if (!(v > 0)) return 0;
  // The limit sits just under 2^63 (about 9.223e18) and is tested before the cast, which is
  // undefined for a value that doesn't fit. So 1536.7 gives 1536, and 1e19 gives the largest
  // int64_t.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

bool isWebAddress(std::string_view text) { return web::Address(text).second; }

// Picks the work by the request's type. Calls that only succeed or fail go through none; the
// requests with more to do have a function of their own. The slow ones block the calling task
// until they finish or their limit ends them.
base::Result<Handler::Reply> Handler::handle(const Client& c, const request& r) {
  engine::Engine& e = *o_.Engine;
  const std::string& t = r.Type;
  // Turns a bare error into a result: a set error refuses the request, an unset one gives a reply
  // without keys.
  auto none = [](base::Error err) -> base::Result<Reply> {
    if (err) return Fail(err);
    return Reply();
  };
  if (t == "add") return add(r);
  if (t == "list") return list();
  if (t == "look") return look(r);
  if (t == "have") return have(r);
  if (t == "kind") return kind(r);
  if (t == "open") {
    if (!o_.Files) return Fail(kNoFiles);
    return none(o_.Files->Open(r.ID));
  }
  if (t == "ping") {
    return Reply{{"version", "1"},
                 {"ytdlp", Bool(o_.HasYtDLP)},
                 {"extension_build", jsonText(o_.ExtensionBuild)}};
  }
  if (t == "show") {
    // Without a window the request still succeeds, unlike "open" and "reveal", which are refused
    // when their service is null.
    if (o_.Window) o_.Window->Show(r.ID);
    return Reply();
  }
  if (t == "retry" || t == "resume") return none(e.Actions().Resume(r.ID));
  if (t == "sniff") return sniff(r);
  if (t == "links") return links(r);
  if (t == "pause") return none(e.Actions().Pause(r.ID));
  if (t == "probe") return probe(r);
  if (t == "reveal") {
    if (!o_.Files) return Fail(kNoFiles);
    return none(o_.Files->Reveal(r.ID));
  }
  if (t == "config") return configRequest(r);
  if (t == "remove") return none(e.Actions().Remove(r.ID, r.DeleteFile));
  if (t == "confirm") return confirm(r);
  if (t == "spotify") {
    if (o_.Playlists && r.Spotify && spotify::Usable(&*r.Spotify)) {
      // The session is copied into an object of its own, so whoever keeps it doesn't depend on how
      // long the request lives.
      o_.Playlists->KeepSpotify(std::make_shared<const spotify::Session>(*r.Spotify));
    }
    return Reply();
  }
  if (t == "playlist") return playlist(r);
  if (t == "resolved" || t == "resolve_failed") return none(resolved(c, r));
  if (t == "pause_all") {
    e.Actions().PauseAll();
    return Reply();
  }
  if (t == "subscribe") return subscribe(c, r);
  if (t == "clear_done") {
    e.Actions().ClearDone();
    return Reply();
  }
  if (t == "resume_all") {
    e.Actions().ResumeAll();
    return Reply();
  }
  return Fail(base::Errorf("unknown request %q", t));
}

// Whether an "add" looks at its address before the download is added. "check" forces the look.
// Otherwise it takes three things together: no filename from the browser, no explicit ask=false,
// and the Ask setting switched on. An add with filename "a.zip" and no "check" therefore skips it.
// The setting is read at each call, so the result can change between two calls for one request.
bool Handler::looksUp(const request& r) {
  if (r.Type != "add" || r.Kind != "http" || !o_.Links || !isWebAddress(r.URL)) return false;
  if (r.Check) return true;
  if (!r.Filename.empty() || (r.Ask && !*r.Ask) || !o_.Settings) return false;
  return o_.Settings->Config().Ask;
}

base::Result<Handler::Reply> Handler::add(const request& r) {
  auto [kind, known] = kindFromWire(r.Kind);
  if (!known) return Fail(base::Errorf("unknown kind %q", r.Kind));

  std::string filename = r.Filename;
  int64_t size = Bytes(r.Size);
  if (looksUp(r)) {
    // The time limit starts here, and the context hangs on ctx_, so it also ends with Close.
    auto [ctx, cancel] = base::WithTimeout(ctx_, o_.Limits.Look);
    Look l = o_.Links->LookUp(ctx, r.URL, r.Headers, r.Cookies);
    cancel();
    // With "check", an address that doesn't answer or that serves a page is a normal reply with
    // the key "refused", not an error, and nothing is added. Without "check" the same findings
    // don't stop the add.
    if (r.Check && !l.Reached) return Reply{{"refused", "\"unreachable\""}};
    if (r.Check && l.Page) return Reply{{"refused", "\"page\""}};
    // The look only fills gaps; what the browser sent wins. With a found size of 5000, a sent size
    // of 0 becomes 5000, while a sent 1200 stays.
    if (filename.empty()) filename = l.Name;
    if (!(r.Size > 0)) size = l.Size;
  }

  engine::AddRequest a;
  a.URL = r.URL;
  a.Page = r.Page;
  a.Title = r.Title;
  a.Label = r.Label;
  a.Thumb = r.Thumbnail;
  a.Kind = kind;
  // The browser sends the clip as two numbers, and a lyrics or captions choice it doesn't know
  // stands for the settings'.
  a.Choice = {
      .Format = r.Format,
      .Sort = r.Sort,
      .Audio = r.Audio,
      .Subs = r.Subs,
      .Sidecar = r.Sidecar,
      .SubAuto = r.SubAuto,
      .SubURL = r.SubURL,
      .SubText = r.SubText,
      .Captions =
          (r.Captions == "off" || r.Captions == "srt" || r.Captions == "file") ? r.Captions : "",
      .Clip = {r.ClipFrom, r.ClipTo},
      .Lyrics = (r.Lyrics == "lrc" || r.Lyrics == "off") ? r.Lyrics : "",
  };
  a.Caught = r.Caught;
  a.Headers = r.Headers;
  a.Cookies = r.Cookies;
  // The browser side never picks the folder: only the download folder or a recent folder the
  // user chose in Zorv is taken; anything else goes to the default folder.
  if (!r.Directory.empty() && o_.Settings) {
    config::Config cfg = o_.Settings->Config();
    // Both tests need the whole path to match. Without a match a.Directory stays untouched.
    if (r.Directory == cfg.DownloadDir || std::find(cfg.RecentDirs.begin(), cfg.RecentDirs.end(),
                                                    r.Directory) != cfg.RecentDirs.end()) {
      a.Directory = r.Directory;
    }
  }
  a.Filename = filename;
  a.Size = size;
  a.Checksum = r.Checksum;
  a.ChecksumFiles = r.ChecksumFiles;
  // Only an explicit start=false pauses, and only an explicit ask=false confirms. A missing key
  // counts as neither, which is why both fields are optional rather than plain bools.
  a.Paused = r.Start && !*r.Start;
  a.Confirmed = r.Ask && !*r.Ask;

  auto added = o_.Engine->Add(a);
  if (!added) return Fail(added.error());
  // A download that was already there is no error: the reply carries it with duplicate set to
  // true, and only a new one is logged.
  if (!added->Existed) {
    log_.Info("the browser added a download",
              {{"id", added->Download.ID}, {"status", added->Download.Status}});
  }
  return Reply{{"download", Marshal(toWire(added->Download))}, {"duplicate", Bool(added->Existed)}};
}

std::pair<std::string, int64_t> Handler::downloadsFitting() {
  std::vector<engine::Download> all = o_.Engine->List();
  std::string out = "[";
  int64_t left_out = 0;
  for (size_t i = 0; i < all.size(); i++) {
    std::string one = Marshal(toWire(all[i]));
    // The 2 reserves room for a comma and the closing bracket. The budget is 921600 bytes, so with
    // 921000 already in out an entry of 598 bytes still fits and one of 599 doesn't.
    if (out.size() + one.size() + 2 > kListBudget) {
      // Stops at the first entry that doesn't fit, even if a later one would. Of 10 downloads,
      // stopping at index 7 leaves out 3. What gets dropped is the tail, so it depends on the
      // order List returns.
      left_out = static_cast<int64_t>(all.size() - i);
      break;
    }
    if (out.size() > 1) out += ',';
    out += one;
  }
  out += ']';
  return {out, left_out};
}

base::Result<Handler::Reply> Handler::list() {
  auto [downloads, left_out] = downloadsFitting();
  Reply reply{{"downloads", std::move(downloads)}};
  if (left_out > 0) reply["left_out"] = std::to_string(left_out);
  return reply;
}

base::Result<Handler::Reply> Handler::look(const request& r) {
  if (!isWebAddress(r.URL)) return Fail(engine::ErrNeedAddress);
  if (!o_.Links) return Fail(kCantLook);
  auto [ctx, cancel] = base::WithTimeout(ctx_, o_.Limits.Look);
  // LookUp has no error to return, so an address that doesn't answer still gets a successful
  // reply, with reached false.
  Look l = o_.Links->LookUp(ctx, r.URL, r.Headers, r.Cookies);
  cancel();
  return Reply{{"reached", Bool(l.Reached)},
               {"page", Bool(l.Page)},
               {"size", std::to_string(l.Size)},
               {"name", jsonText(l.Name)}};
}

// Answers with one entry per item, in the order asked, so the browser can match them by position.
// That is why an item without a download gets null instead of being skipped.
base::Result<Handler::Reply> Handler::have(const request& r) {
  std::string out = "[";
  int64_t left_out = 0;
  for (const HaveItem& item : r.Items) {
    engine::HaveQuery q;
    q.URL = item.URL;
    q.Page = r.Page;
    q.Title = r.Title;
    q.Label = item.Label;
    q.Filename = item.Filename;
    q.Format = item.Format;
    q.Audio = item.Audio;
    q.Clip = {item.ClipFrom, item.ClipTo};
    auto [d, found] = o_.Engine->Handoffs().Have(q);
    std::string one = found ? Marshal(toWire(d)) : "null";
    // Past the budget the items are answered null and counted, as "list" leaves downloads out.
    if (out.size() + one.size() + 2 > kListBudget) {
      // The loop goes on instead of stopping, to keep the positions; a smaller entry further on
      // may still fit.
      one = "null";
      left_out++;
    }
    if (out.size() > 1) out += ',';
    out += one;
  }
  out += ']';
  Reply reply{{"have", out}};
  if (left_out > 0) reply["left_out"] = std::to_string(left_out);
  return reply;
}

base::Result<Handler::Reply> Handler::sniff(const request& r) {
  if (!isWebAddress(r.URL)) return Fail(engine::ErrNeedAddress);
  if (!o_.Prober) return Fail(kNoProber);
  auto [ctx, cancel] = base::WithTimeout(ctx_, o_.Limits.Sniff);
  Sniffed s = o_.Prober->Sniff(ctx, r.URL, r.Headers, r.Cookies);
  cancel();
  // An empty kind means no manifest was found: the reply then has a null kind and no "text" key.
  if (s.Kind.empty()) return Reply{{"kind", "null"}};
  return Reply{{"kind", jsonText(s.Kind)}, {"text", jsonText(s.Text)}};
}

std::string fitProbe(std::string probe) {
  // An answer within the budget is returned byte for byte, without being parsed.
  if (probe.size() <= kListBudget) return probe;
  auto v = base::json::Parse(probe);
  // Text that doesn't parse, or isn't an object, has no lists to shorten and is returned as it
  // came.
  if (!v || v->type != base::json::Value::Type::kObject) return probe;
  // The lists of a probe are what grows: the longest loses its last items until the whole fits.
  std::vector<base::json::Value*> lists;
  // The pointers collected here point into v->members, so nothing may be added to or removed from
  // members while lists is in use. The loop below only shrinks the arrays themselves.
  for (auto& [key, member] : v->members) {
    if (member.type == base::json::Value::Type::kArray &&
        (key == "subtitles" || key == "variants" || key == "choices")) {
      lists.push_back(&member);
    }
  }
  for (size_t size = probe.size(); size > kListBudget;) {
    auto longest = std::max_element(lists.begin(), lists.end(), [](auto* a, auto* b) {
      return a->items.size() < b->items.size();
    });
    // The end test must come first: with no lists max_element returns end, which can't be
    // dereferenced. If the longest list is empty, so are the others, and nothing is left to cut.
    if (longest == lists.end() || (*longest)->items.empty()) break;
    auto& items = (*longest)->items;
    // Cutting an eighth at a time keeps the number of re-encodings low: 100 items become 88, then
    // 77. The minimum of 1 keeps lists shorter than 8 shrinking, so the loop ends.
    size_t drop = std::max<size_t>(1, items.size() / 8);
    items.resize(items.size() - drop);
    probe = Marshal(*v);
    size = probe.size();
  }
  return probe;
}

base::Result<Handler::Reply> Handler::probe(const request& r) {
  if (!isWebAddress(r.URL)) return Fail(engine::ErrNeedAddress);
  if (!o_.Prober) return Fail(kNoProber);
  ProbeRequest pr;
  pr.URL = r.URL;
  pr.Headers = r.Headers;
  pr.Cookies = r.Cookies;
  pr.Stream = r.Stream;
  auto [ctx, cancel] = base::WithTimeout(ctx_, o_.Limits.Probe);
  std::string result = o_.Prober->Probe(ctx, pr);
  cancel();
  if (result.empty()) return Reply{{"probe", "null"}};
  // The prober's result is JSON already and goes in as it is; jsonText would turn it into a quoted
  // string.
  return Reply{{"probe", fitProbe(std::move(result))}};
}

base::Result<Handler::Reply> Handler::kind(const request& r) {
  if (!o_.Prober) return Fail(kNoProber);
  auto [ctx, cancel] = base::WithTimeout(ctx_, o_.Limits.Kind);
  bool stream = o_.Prober->IsStream(ctx, r.URL);
  cancel();
  return Reply{{"kind", stream ? "\"ytdlp\"" : "\"http\""}};
}

base::Result<Handler::Reply> Handler::links(const request& r) {
  if (!o_.Links) return Fail(kCantDownloadLinks);
  auto set =
      links::New(r.Page, r.Title, r.SourceKind == "selection" ? "selection" : "page", r.Links);
  if (!set) return Fail(set.error());
  set->Headers = r.Headers;
  set->Cookies = r.Cookies;
  // The set is moved away here, so only kept may be read afterwards. Its id is new with this call,
  // so the window can be told only after it.
  links::Set kept = o_.Links->KeepLinks(std::move(*set));
  if (o_.Window) o_.Window->ShowLinks(kept.ID);
  return Reply{{"links", Marshal(LinksFound{kept.ID, static_cast<int64_t>(kept.Links.size())})}};
}

base::Result<Handler::Reply> Handler::playlist(const request& r) {
  if (!isWebAddress(r.URL)) return Fail(engine::ErrNeedAddress);
  if (!o_.Playlists) return Fail(kCantList);
  // Starts as a function that does nothing, so the call below needs no test for a missing window
  // or an empty callback.
  std::function<void(const std::string&, const base::Error&)> done = [](const std::string&,
                                                                        const base::Error&) {};
  // A missing "open" counts as true. Once ReadPlaylist is called, no path may return before done
  // is called, or the window never hears how the reading ended.
  if (o_.Window && (!r.Open || *r.Open)) {
    if (auto cb = o_.Window->ReadPlaylist(r.URL)) done = std::move(cb);
  }
  playlist::Request pr;
  pr.URL = r.URL;
  pr.Title = r.Title;
  pr.Headers = r.Headers;
  pr.Cookies = r.Cookies;
  pr.TMDB = r.TMDB;
  if (r.Spotify) pr.Spotify = std::make_shared<const spotify::Session>(*r.Spotify);
  pr.Feeds = r.Feeds;
  pr.FeedsOnly = r.FeedsOnly;
  // This is the request's "subscribe" key, unrelated to the request type of that name.
  pr.Follow = r.Subscribe;

  auto started = base::MonoClock::now();
  auto [ctx, cancel] = base::WithTimeout(ctx_, o_.Limits.Playlist);
  auto found = o_.Playlists->ListPlaylist(ctx, pr);
  base::Error err = found ? base::Error() : found.error();
  // Any error found once the deadline has passed is replaced, ErrNotPlaylist included. A list that
  // was read is kept even then, because err is tested first.
  if (err && base::Is(ctx.Err(), base::kDeadlineExceeded)) err = kListTooLong;
  cancel();
  done(found ? found->ID : "", err);
  if (!err) {
    PlaylistFound kept{found->ID, found->Title, static_cast<int64_t>(found->Entries.size())};
    return Reply{{"playlist", Marshal(kept)}};
  }
  // An address without a list is answered with null rather than refused, and isn't logged; the
  // window has still been given the error through done.
  if (base::Is(err, playlist::ErrNotPlaylist)) return Reply{{"playlist", "null"}};
  auto after = std::chrono::round<std::chrono::seconds>(base::MonoClock::now() - started);
  log_.Info("couldn't read a list",
            {{"page", base::NoQuery(r.URL)}, {"after", after}, {"err", err}});
  return Fail(err);
}

// Without "set" this only reads the settings. Otherwise the changes are laid over the current
// settings as JSON and decoded back, and Update is called only when every key has passed, so one
// bad key leaves all settings as they were.
base::Result<Handler::Reply> Handler::configRequest(const request& r) {
  if (!o_.Settings) return Fail(kNoSettings);
  WireSettings current = settingsToWire(o_.Settings->Config());
  if (r.Set.empty()) return Reply{{"config", Marshal(current)}};

  auto tree = base::json::Parse(Marshal(current));
  if (!tree) return Fail(base::Errorf("bad settings: %w", tree.error()));
  for (const auto& [key, value] : r.Set) {
    auto it = std::find_if(tree->members.begin(), tree->members.end(),
                           [&](const auto& m) { return m.first == key; });
    if (it == tree->members.end()) return Fail(base::Errorf("unknown setting %s", key));
    // The new value must have the JSON type of the current one: where a number stands, the string
    // "8" is refused.
    if (it->second.TypeName() != value.TypeName()) {
      return Fail(base::Errorf("bad value for %s", key));
    }
    // Replaces the whole value; an object isn't merged member by member.
    it->second = value;
  }
  WireSettings patched;
  if (base::Error err = base::json::Unmarshal(Marshal(*tree), &patched)) {
    return Fail(base::Errorf("bad settings: %w", err));
  }
  // Fields are copied one by one, so settings that the wire form doesn't carry keep their values
  // in c.
  auto updated = o_.Settings->Update([&](config::Config& c) {
    c.DownloadDir = patched.DownloadDir;
    c.Connections = patched.Connections;
    c.MaxActive = patched.MaxActive;
    c.Notify = patched.Notify;
    c.Ask = patched.Ask;
    c.RecentDirs = patched.RecentDirs.value_or(std::vector<std::string>());
    c.SkipKey = patched.SkipKey;
    c.Captions.How = patched.Captions.How;
    c.Captions.Language = patched.Captions.Language;
  });
  if (!updated) return Fail(updated.error());
  // Built from what Update returned, so the browser sees the settings after normalising, which may
  // differ from what it sent.
  return Reply{{"config", Marshal(settingsToWire(*updated))}};
}

base::Result<Handler::Reply> Handler::confirm(const request& r) {
  if (!o_.Settings) return Fail(kNoSettings);
  engine::Engine::ConfirmRequest cr;
  cr.Directory = r.Directory;
  cr.Filename = r.Filename;
  cr.Paused = r.Start && !*r.Start;
  if (base::Error err = o_.Engine->Actions().Confirm(r.ID, cr)) return Fail(err);
  // The download is read back because the request's folder may be empty; the recent folders get
  // the one the engine holds.
  auto d = o_.Engine->Get(r.ID);
  if (!d) return Fail(d.error());
  auto updated = o_.Settings->Update([&](config::Config& c) { c.AddRecentDir(d->Directory); });
  if (!updated) return Fail(updated.error());
  return Reply();
}

base::Result<Handler::Reply> Handler::subscribe(const Client& c, const request& r) {
  {
    // The block releases mu_ before the calls below, which log, call out and encode the downloads.
    std::lock_guard lock(mu_);
    // Keyed by connection, so a repeated "subscribe" replaces the build instead of adding a second
    // entry.
    subscribers_[c.get()] = r.Build;
    recent_ = c;
  }
  log_.Info("the browser extension connected", {{"build", r.Build}});
  tellBehind();
  if (o_.Subscribed) o_.Subscribed();
  // The list is taken after the connection has joined subscribers_. In the opposite order, a
  // change between the two steps would be in neither the reply nor a broadcast to this browser.
  auto [downloads, left_out] = downloadsFitting();
  Reply reply{{"downloads", std::move(downloads)},
              {"extension_build", jsonText(o_.ExtensionBuild)}};
  if (o_.Settings) reply["config"] = Marshal(settingsToWire(o_.Settings->Config()));
  if (left_out > 0) reply["left_out"] = std::to_string(left_out);
  return reply;
}

}  // namespace zorv::protocol
