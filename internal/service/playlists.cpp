/*
 * Turns an address into a kept list and a pick from that list into downloads. Listing runs the
 * lister chain and stores the result, and later calls pass only the list's id, which is looked up
 * again and fails once the store no longer has it. A download settles folder, naming and plan
 * first, since those steps change nothing, and only then makes the queue, the subscription and the
 * downloads. Queues and recent folders are changed through the shared settings, and the downloads
 * are handed to the engine.
 */
#include "service/playlists.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/trim.hpp"
#include "engine/handoffs.hpp"
#include "engine/queue_control.hpp"
#include "naming/safe.hpp"
#include "service/folders.hpp"
#include "ytdlp/language.hpp"

namespace zorv::service {

namespace {

// Only these lyrics and captions choices reach the downloads; anything else means "as usual".
std::string lyricsChoice(const std::string& v) { return v == "lrc" || v == "off" ? v : ""; }
std::string captionsChoice(const std::string& v) {
  return v == "off" || v == "srt" || v == "file" ? v : "";
}

}  // namespace

Playlists::Playlists(std::shared_ptr<engine::Engine> engine, Settings& settings, Queues& queues,
                     Subscriptions& subscriptions, Browser& browser,
                     std::shared_ptr<const playlist::Lister> listers, base::Logger log)
    : engine_(std::move(engine)),
      settings_(settings),
      queues_(queues),
      subscriptions_(subscriptions),
      browser_(browser),
      listers_(std::move(listers)),
      log_(std::move(log)) {}

base::Result<playlist::Playlist> Playlists::ListPlaylist(const base::Context& ctx,
                                                         const playlist::Request& request) {
  playlist::Request r = request;
  if (r.Spotify && !r.Spotify->Token.empty()) {
    // A session is used and kept for later only when it has both a token and hashes. One with a
    // token alone is replaced, for this listing too, by the session the browser service holds.
    if (r.Spotify->Hashes.empty()) {
      r.Spotify = browser_.SpotifySession();
    } else {
      KeepSpotify(r.Spotify);
    }
  } else {
    r.Spotify = browser_.SpotifySession();
  }
  base::Result<playlist::Playlist> list = listers_->List(ctx, r);
  if (!list) return base::Fail(list.error());
  // Follow is the caller's wish, not something taken from the lister's answer, so it is copied
  // over before Put and the kept list carries it too.
  list->Follow = request.Follow;
  return lists_.Put(std::move(*list));
}

void Playlists::KeepSpotify(std::shared_ptr<const spotify::Session> session) {
  subscriptions_.KeepSpotify(std::move(session));
}

base::Result<playlist::Playlist> Playlists::Playlist(const std::string& id) {
  auto [list, ok] = lists_.Get(id);
  if (!ok) return base::Fail(ErrPlaylistGone);
  return list;
}

std::string Playlists::PlaylistSubfolder(std::string_view title) {
  return naming::Safe(title, "Playlist");
}

std::string Playlists::PlaylistFolder(const playlist::Playlist& list) {
  std::string dir = settings_.Config().DownloadDir;
  // Only a list of exactly one entry goes straight into the download folder; an empty list still
  // gets a subfolder path.
  if (list.Entries.size() == 1) return dir;
  return (std::filesystem::path(dir) / PlaylistSubfolder(list.Title)).string();
}

naming::Template Playlists::PlaylistNaming(const playlist::Playlist& list, std::string_view quality,
                                           std::string_view queue) {
  config::Config c = settings_.Config();
  auto [q, ok] = c.Queue(queue);
  // The id is compared as well as ok, so a lookup that answered with some other queue wouldn't
  // lend its naming here. Without a queue naming, the kind of list and the quality decide.
  if (ok && q.ID == queue && !q.Naming.empty()) return q.Naming;
  playlist::NameKind kind = playlist::KindOf(list, quality);
  if (kind == playlist::kEpisodes) return c.Naming.Episodes;
  if (kind == playlist::kSongs) return c.Naming.Songs;
  return c.Naming.Videos;
}

base::Result<std::vector<std::string>> Playlists::PlaylistHave(const std::string& id,
                                                               std::string_view quality,
                                                               std::string_view folder,
                                                               std::string_view name_template) {
  auto list = Playlist(id);
  if (!list) return base::Fail(list.error());
  auto [row, known] = playlist::QualityOf(quality);
  if (!known) return base::Fail(ErrUnknownQuality);
  // Trimming comes before ExpandHome, so that a "~" after a leading space is still first when it
  // is looked at.
  std::string dir = ExpandHome(base::TrimSpace(folder));
  if (dir.empty()) dir = PlaylistFolder(*list);
  naming::Template tmpl{std::string(base::TrimSpace(name_template))};
  if (tmpl.empty()) tmpl = PlaylistNaming(*list, quality, "");
  // The folder is read once for the whole list, not once per entry.
  const std::set<std::string> stems = detail::fileStems(dir);

  std::vector<std::string> have;
  have.reserve(list->Entries.size());
  // One answer is pushed per entry, in list order, so the caller can match have[i] to Entries[i].
  for (size_t i = 0; i < list->Entries.size(); i++) {
    const playlist::Entry& entry = list->Entries[i];
    engine::HaveQuery q;
    q.URL = entry.URL;
    q.Page = entry.URL;
    q.Title = entry.Title;
    q.Label = row.Label;
    q.Audio = row.Audio;
    // The same selector the plan gives the download, so a download made from it is recognised.
    q.Format =
        entry.Language.empty() ? row.Format : ytdlp::PreferLanguage(row.Format, entry.Language);
    if (engine_->Handoffs().Have(q).second) {
      have.emplace_back("zorv");
      continue;
    }
    // The name is built from the entry's place in the full list, so an entry's number doesn't
    // depend on what else is picked.
    naming::Naming n = playlist::NamingOf(static_cast<int64_t>(i), tmpl, *list);
    std::string name = tmpl.Name(naming::Values{entry.Meta.Known(entry.Title), n.Number, n.List});
    // The stems are matched in lower case, so "EPISODE 3.mp3" counts for an entry named "Episode
    // 3". An empty name never counts as a file.
    have.emplace_back(!name.empty() && stems.contains(base::AsciiLower(name)) ? "file" : "");
  }
  return have;
}

std::pair<PlaylistAdded, base::Error> Playlists::DownloadPlaylist(const std::string& id,
                                                                  playlist::Choice choice) {
  return downloadPlaylist(id, std::move(choice), 0);
}

std::pair<PlaylistAdded, base::Error> Playlists::FollowPlaylist(const std::string& id,
                                                                playlist::Choice choice,
                                                                int hours) {
  // Zero hours means "don't follow" to downloadPlaylist, so anything below 1 is raised to 1 here
  // to keep the call a follow.
  return downloadPlaylist(id, std::move(choice), hours > 0 ? hours : 1);
}

std::pair<config::Queue, std::string> Playlists::playlistQueue(const std::string& id,
                                                               std::string_view name,
                                                               const playlist::Playlist& list) {
  config::Config c = settings_.Config();
  // An id that matches no queue isn't an error; the search goes on by name.
  for (const config::Queue& q : c.Queues) {
    if (q.ID == id) return {q, ""};
  }
  std::string wanted(base::TrimSpace(name));
  if (wanted.empty()) wanted = list.Title;
  if (wanted.empty()) wanted = "Playlist";
  // Names are compared without regard to ASCII case, so "TALK" finds the queue "Talk" and no
  // second one is made.
  for (const config::Queue& q : c.Queues) {
    if (base::AsciiLower(q.Name) == base::AsciiLower(wanted)) return {q, ""};
  }
  // The ID stays unset, which is what makes SaveQueue create a queue and give it an id.
  config::Queue fresh;
  fresh.Name = wanted;
  fresh.AtOnce = 2;
  fresh.Retries = 3;
  fresh.RetryWait = 5;
  auto saved = queues_.SaveQueue(fresh);
  if (saved) return {*saved, ""};
  // A refused queue, for example when the limit is reached, doesn't stop the downloads; the reason
  // goes into the note instead.
  auto [main, ok] = c.Queue(config::kMainQueue);
  if (!ok || main.ID != config::kMainQueue) main = config::Queue();
  return {main, "They are in Main: " + saved.error().Message()};
}

std::pair<PlaylistAdded, base::Error> Playlists::downloadPlaylist(const std::string& id,
                                                                  playlist::Choice choice,
                                                                  int hours) {
  auto got = Playlist(id);
  if (!got) return {{}, got.error()};
  const playlist::Playlist& list = *got;
  const bool follow = hours > 0;
  // Refused before a queue, subscription or download exists, so this failure leaves nothing
  // behind.
  if (follow && list.Via == playlist::kViaBrowser) return {{}, ErrCantFollowBrowser};

  // The choice is put in its final form before planning, because the plan, the subscription and
  // the remembered folder all read it.
  choice.Directory = ExpandHome(base::TrimSpace(choice.Directory));
  if (choice.Directory.empty()) choice.Directory = PlaylistFolder(list);
  choice.Lyrics = lyricsChoice(choice.Lyrics);
  choice.Captions = captionsChoice(choice.Captions);
  choice.Naming = naming::Template{std::string(base::TrimSpace(choice.Naming.text()))};
  if (choice.Naming.empty()) choice.Naming = PlaylistNaming(list, choice.Quality, choice.Queue);

  std::vector<engine::AddRequest> planned;
  // Following without picking entries is allowed, while Plan would refuse it with "nothing
  // chosen". Plan is skipped then, and the naming still gets its own check before anything is
  // made.
  if (!choice.Entries.empty() || !follow) {
    auto plan = playlist::Plan(list, choice);
    if (!plan) return {{}, plan.error()};
    planned = std::move(*plan);
  } else if (base::Error err = choice.Naming.Check()) {
    return {{}, err};
  }

  PlaylistAdded answer;
  auto [queue, note] = playlistQueue(choice.Queue, choice.QueueName, list);
  answer.Queue = queue;
  answer.Note = note;
  // The queue takes over the naming of this pick, even when it existed before with another one.
  // Main is left alone.
  if (queue.ID != config::kMainQueue && queue.Naming != choice.Naming) {
    config::Queue named = queue;
    named.Naming = choice.Naming;
    auto saved = queues_.SaveQueue(named);
    answer.Queue = saved ? *saved : named;
  }

  std::string subscription;
  if (follow) {
    // The subscription has to hold the queue really used, which may be a new one or Main, not the
    // id that was asked for.
    choice.Queue = answer.Queue.ID;
    // Entries seen earlier in the feed are added to a copy, so the subscription starts from both
    // sets while the kept list stays as it is.
    playlist::Playlist seen = list;
    for (playlist::Entry& e : subscriptions_.SeenInFeed(list.Page, list.Feed))
      seen.Entries.push_back(std::move(e));
    auto [added, err] =
        subscriptions_.Follow(subscriptions::New(seen, choice, hours, base::Time::Now()));
    // Following comes before adding because the downloads carry the subscription's id. A failure
    // here returns the queue with no download added.
    if (err) return {answer, err};
    answer.Following = true;
    subscription = added.ID;
  }

  for (engine::AddRequest& r : planned) {
    r.Queue = answer.Queue.ID;
    r.Subscription = subscription;
  }
  engine::Engine::AddedMany added = engine_->AddMany(planned);
  answer.Added = added.Added;
  answer.Already = added.Existed;
  // The counts are already filled in, so the caller learns what was added before the failure.
  if (added.Err) return {answer, added.Err};

  if (answer.Queue.ID != config::kMainQueue) engine_->Queues().StartQueue(answer.Queue.ID);
  // A folder named after the list is remembered by its parent, where the next list's own
  // subfolder goes too.
  std::filesystem::path dir(choice.Directory);
  // A path ending in a slash has an empty filename: "/music/Talk/" becomes "/music/Talk" here, so
  // its last part can be compared with the subfolder name.
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
  std::string remembered = choice.Directory;
  if (dir.filename().string() == PlaylistSubfolder(list.Title)) {
    remembered = dir.parent_path().string();
  }
  auto updated = settings_.Update([&](config::Config& c) { c.AddRecentDir(remembered); });
  // The downloads are already in the engine at this point, so a failed settings update is only
  // logged.
  if (!updated) {
    log_.Warn("couldn't remember the folder", {{"dir", remembered}, {"err", updated.error()}});
  }
  return {answer, {}};
}

}  // namespace zorv::service
