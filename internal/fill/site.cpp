/*
 * Finds the list entry a video file belongs to and asks Captions for that entry's subtitles. The
 * first Find runs read through once_, which leaves either a named list in list_ or an error in
 * err_; later calls only read the two, so they need no lock. match then tries a sole entry, the
 * episode number, the longest title and, last, the position in the list.
 */
#include "fill/site.hpp"

#include <optional>
#include <vector>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "filenames/filenames.hpp"

namespace zorv::fill {

namespace {

// A folded title must be longer than this to match by title: short ones ("Up") occur by chance.
constexpr size_t kShortestTitle = 3;

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const std::string& TitleOf(const playlist::Entry& entry) {
  return entry.Tags.Title.empty() ? entry.Title : entry.Tags.Title;
}

}  // namespace

namespace detail {

std::string folded(std::string_view text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = base::DecodeRune(text, i, &r);
    if (base::IsLetter(r) || base::IsDigit(r)) kept.append(text.substr(i, n));
    i += n;
  }
  return base::ToLower(kept);
}

bool hasEpisodes(const playlist::Playlist& list) {
  for (const playlist::Entry& entry : list.Entries) {
    if (entry.Tags.Episode > 0) return true;
  }
  return false;
}

base::Result<size_t> match(std::string_view path, const playlist::Playlist& list) {
  // A lone entry fits any file name, which is what makes the one-entry list built by read work.
  if (list.Entries.size() == 1) return 0;
  filenames::EpisodeNumber number = filenames::EpisodeOf(path);
  if (number.found) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < list.Entries.size(); i++) {
      const meta::Tags& tags = list.Entries[i].Tags;
      if (tags.Episode != number.episode) continue;
      // A season conflicts only when both sides have one: S05E03 still fits an entry of episode 3
      // with season 0.
      if (number.season > 0 && tags.Season != number.season && tags.Season != 0) continue;
      candidates.push_back(i);
    }
    if (candidates.size() == 1) return candidates.front();
    if (candidates.size() > 1) {
      return base::Fail(base::Errorf(
          "%w: the list has episode %d in more than one season; name the file with its season "
          "(S01E%02d)",
          ErrNoSubtitles, number.episode, number.episode));
    }
  }

  const std::string name = folded(BaseName(path));
  std::optional<size_t> best;
  size_t best_length = 0;
  for (size_t i = 0; i < list.Entries.size(); i++) {
    std::string title = folded(TitleOf(list.Entries[i]));
    if (title.size() <= kShortestTitle || name.find(title) == std::string::npos) continue;
    // The longest title wins, as a short one may sit inside it: "thebigtrip" (10 bytes) beats
    // "trip" (4). On a tie the earlier entry stays.
    if (!best || title.size() > best_length) {
      best = i;
      best_length = title.size();
    }
  }
  if (best) return *best;

  // Position counts only when no entry has a number of its own: E07 gives index 6 in a list of ten
  // and nothing in a list of five.
  if (number.found && !hasEpisodes(list) &&
      list.Entries.size() >= static_cast<size_t>(number.episode)) {
    return static_cast<size_t>(number.episode - 1);
  }
  return base::Fail(base::Errorf("%w: nothing in the list matches its name", ErrNoSubtitles));
}

}  // namespace detail

void Site::read(const base::Context& ctx) {
  base::Result<playlist::Playlist> listed =
      List ? List(ctx, Page) : base::Fail(base::New("no way to read the page"));
  // A page that is no playlist is taken as one video at the page's own address; other errors go on
  // to err_.
  if (!listed && base::Is(listed.error(), playlist::ErrNotPlaylist)) {
    playlist::Playlist single;
    single.Page = Page;
    single.Entries.push_back(playlist::Entry{.URL = Page});
    listed = std::move(single);
  }
  if (!listed) {
    err_ = base::Join({ErrSiteUnreadable, listed.error()});
    return;
  }
  if (listed->Entries.empty()) {
    err_ = ErrSiteUnreadable;
    return;
  }
  list_ = listed->Named();
}

base::Result<Subtitle> Site::Find(const base::Context& ctx, const std::string& video,
                                  const std::string& lang) {
  std::call_once(once_, [&] { read(ctx); });
  if (err_) return base::Fail(err_);
  base::Result<size_t> entry = detail::match(video, list_);
  if (!entry) return base::Fail(entry.error());
  if (!Captions) return base::Fail(base::New("no way to fetch the captions"));
  return Captions(ctx, list_, list_.Entries[*entry], lang);
}

}  // namespace zorv::fill
