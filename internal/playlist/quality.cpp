/*
 * Holds the table of download qualities and turns a pick of list entries into add requests for the
 * engine. What a list offers and starts with depends on whether it is a podcast, came from a
 * search or sits on a music host. Plan looks up the row and checks the whole pick first, then
 * copies the row's format, sort and sound type into the requests. The rows are built on first use
 * and only read afterwards.
 */
#include "playlist/quality.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "web/url.hpp"
#include "ytdlp/language.hpp"

namespace zorv::playlist {

namespace {

constexpr std::string_view kPreferredCodecs = "vcodec:h264,acodec:aac,ext:mp4:m4a";

// Order matters: QualitiesFor takes the last row as the MP3 one. In the sized rows yt-dlp tries
// the alternatives from left to right, and the last one drops the height limit, so an entry with
// nothing at 360 lines or below still downloads at "360".
std::vector<Quality> MakeTable() {
  std::vector<Quality> rows;
  rows.push_back({"best", "Best", "bv*+ba/b", std::string(kPreferredCodecs), "", false});
  for (int h : {2160, 1440, 1080, 720, 480, 360}) {
    rows.push_back({std::to_string(h), base::Sprintf("%dp", h),
                    base::Sprintf("bv*[height<=%d]+ba/b[height<=%d]/bv*+ba/b", h, h),
                    base::Sprintf("res:%d,fps,%s", h, kPreferredCodecs), "", false});
  }
  rows.push_back({"m4a", "Audio M4A", "ba[ext=m4a]/ba/b", "", "m4a", true});
  rows.push_back({"mp3", "Audio MP3", "ba/b", "", "mp3", true});
  return rows;
}

const Quality& PublishedRow() {
  static const Quality* row =
      new Quality{std::string(kPublished), "As published", "b", "", "", true};
  return *row;
}

// The web hosts of music sites, whose lists default to sound.
constexpr std::string_view kMusicHosts[] = {"music.youtube.com", "soundcloud.com", "bandcamp.com",
                                            "mixcloud.com", "audiomack.com"};

// A page that doesn't parse counts as no music site.
bool OnMusicSite(std::string_view page) {
  auto url = web::Parse(page);
  if (!url) return false;
  std::string host = base::AsciiLower(url->Hostname());
  for (std::string_view music : kMusicHosts) {
    if (host == music) return true;
    // A subdomain counts only behind a dot: "artist.bandcamp.com" matches, "notbandcamp.com"
    // doesn't.
    if (host.size() > music.size() && host.ends_with(music) &&
        host[host.size() - music.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// A value outside the allowed ones becomes empty, so "bogus" captions fall back to the settings
// instead of failing the plan.
std::string Choose(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return std::string(value);
  }
  return "";
}

}  // namespace

const std::vector<Quality>& Qualities() {
  static const std::vector<Quality>* table = new std::vector<Quality>(MakeTable());
  return *table;
}

// On a miss the row is blank, so look at the flag before using it.
std::pair<Quality, bool> QualityOf(std::string_view id) {
  if (id == kPublished) return {PublishedRow(), true};
  for (const Quality& q : Qualities()) {
    if (q.ID == id) return {q, true};
  }
  return {Quality{}, false};
}

// The podcast test comes first, so a podcast hosted on a music site still starts with the
// published file.
std::string DefaultQuality(const Playlist& list) {
  if (list.Podcast) return std::string(kPublished);
  if (list.Via == kViaSearch || OnMusicSite(list.Page)) return "mp3";
  return "best";
}

std::vector<Quality> QualitiesFor(const Playlist& list) {
  const std::vector<Quality>& table = Qualities();
  if (list.Podcast) return {PublishedRow(), table.back()};
  if (list.Via == kViaSearch) {
    std::vector<Quality> sound;
    for (const Quality& q : table) {
      if (q.AudioOnly) sound.push_back(q);
    }
    return sound;
  }
  return table;
}

// One numbered episode is enough, and it outweighs the quality. An unknown quality counts as
// video.
NameKind KindOf(const Playlist& list, std::string_view quality) {
  for (const Entry& entry : list.Entries) {
    if (entry.Meta.Only && entry.Meta.Tags.Episode > 0) return std::string(kEpisodes);
  }
  auto [row, found] = QualityOf(quality);
  if (found && (!row.Audio.empty() || row.AudioOnly)) return std::string(kSongs);
  return std::string(kVideos);
}

naming::Naming NamingOf(int64_t index, const naming::Template& tmpl, const Playlist& list) {
  // With 9 entries index 2 gives "03", with 1000 it gives "0003".
  const size_t width = std::max<size_t>(2, std::to_string(list.Entries.size()).size());
  std::string number = std::to_string(index + 1);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return naming::Naming{tmpl, number, list.Title};
}

base::Result<std::vector<engine::AddRequest>> Plan(const Playlist& list, const Choice& choice) {
  auto [row, found] = QualityOf(choice.Quality);
  if (!found) return base::Fail(base::Errorf("unknown quality %q", choice.Quality));
  if (choice.Entries.empty()) return base::Fail(base::New("nothing chosen"));
  if (base::Error err = choice.Naming.Check()) return base::Fail(err);

  // The indexes are checked before any request is built, so {0, 3} on three entries fails as a
  // whole.
  const int64_t count = static_cast<int64_t>(list.Entries.size());
  for (int64_t index : choice.Entries) {
    if (index < 0 || index >= count) return base::Fail(base::Errorf("no entry %d", index));
  }

  const std::string lyrics = Choose(choice.Lyrics, {"lrc", "off"});
  const std::string captions = Choose(choice.Captions, {"off", "srt", "file"});
  std::vector<engine::AddRequest> requests;
  std::unordered_set<int64_t> planned;
  for (int64_t index : choice.Entries) {
    // The first mention of an index keeps its place; {3, 1, 3} plans 3, then 1.
    if (!planned.insert(index).second) continue;
    const Entry& entry = list.Entries[static_cast<size_t>(index)];
    if (entry.Unavailable) continue;

    engine::AddRequest r;
    r.URL = entry.URL;
    r.Page = entry.URL;
    r.Title = entry.Title;
    r.Label = row.Label;
    r.Kind = std::string(engine::kKindStream);
    r.Choice.Format =
        entry.Language.empty() ? row.Format : ytdlp::PreferLanguage(row.Format, entry.Language);
    r.Choice.Sort = row.Sort;
    r.Choice.Audio = row.Audio;
    r.Choice.Lyrics = lyrics;
    r.Choice.Captions = captions;
    // Search and browser lists both set Resolve; Caught is for browser lists alone.
    r.Resolve = !list.Via.empty();
    r.Caught = list.Via == kViaBrowser;
    r.Meta = entry.Meta;
    // Must come before Filename, which reads the number and list title from it. The number follows
    // the place in the list, not in the pick.
    r.Naming = NamingOf(index, choice.Naming, list);
    r.Filename = choice.Naming.Name(
        naming::Values{entry.Meta.Known(entry.Title), r.Naming.Number, r.Naming.List});
    r.Headers = list.Headers;
    r.Cookies = list.Cookies;
    r.Directory = choice.Directory;
    r.Length = entry.Duration;
    r.Queue = choice.Queue;
    r.Confirmed = true;
    r.AskIfThere = true;
    requests.push_back(std::move(r));
  }
  return requests;
}

}  // namespace zorv::playlist
