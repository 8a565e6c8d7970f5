/*
 * Turns what is known about a folder's files into a short list of findings, each with its text,
 * tool and paths. Build splits the files into videos and songs, hands them to the checks in detail
 * and collects the results; most of the checks earn an entry in Fine when they find nothing. The
 * checks share no state, so the order of the lines comes from the order of calls in Build and a
 * stable sort that lifts the urgent ones. File order matters as well, because the first file
 * concerned often supplies the name or the wording.
 */
#include "look/report.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "convert/convert.hpp"
#include "filenames/filenames.hpp"
#include "media/media.hpp"
#include "naming/template.hpp"

namespace zorv::look {

namespace {

using namespace std::chrono_literals;

// "1 song has no lyrics", "3 songs have no lyrics".
std::string Count(size_t n, std::string_view singular, std::string_view plural) {
  // The phrases carry their verb, because "has" and "have" change along with the noun.
  return n == 1 ? fmt::format("1 {}", singular) : fmt::format("{} {}", n, plural);
}

// " and 2 more" for n files, the first one named elsewhere; "" for one.
std::string AndMore(size_t n) { return n > 1 ? fmt::format(" and {} more", n - 1) : ""; }

// Both separators are looked for, so Windows paths are cut rightly on other platforms too. A name
// with neither comes back whole.
std::string LastElement(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::vector<std::string> PathsOf(const std::vector<File>& files) {
  std::vector<std::string> paths;
  for (const File& f : files) paths.push_back(f.Path);
  return paths;
}

// The checks for subtitles, episode names, lyrics and tags skip files that fail this, so an
// unreadable file isn't also reported as lacking something.
bool Probed(const File& f) { return !f.Err; }

// Whether a file's length falls short of what its download recorded by more than the larger of
// 10 seconds and a twentieth.
bool CutShort(const File& f) {
  // With a length missing on either side there is nothing to compare, and the file isn't blamed.
  if (f.Expected <= base::Duration{} || f.Info.Length <= base::Duration{}) return false;
  // The two allowances meet at 200 seconds. An hour may fall 3 minutes short, so anything under
  // 57:00 counts as cut. For 115 seconds a twentieth is only 5.75, so the 10 seconds apply and the
  // limit is 1:45.
  return f.Info.Length < f.Expected - std::max<base::Duration>(10s, f.Expected / 20);
}

Finding Check(std::string title, std::string lead, std::string detail,
              const std::vector<File>& files) {
  return {.Tool = "check",
          .Needs = true,
          .Title = std::move(title),
          .Lead = std::move(lead),
          .Detail = std::move(detail),
          .Action = "Check them",
          .Paths = PathsOf(files)};
}

}  // namespace

namespace detail {

// Each file lands in at most one list, by the first branch that fits, so a wrapped song is neither
// unreadable nor cut whatever its probe said. The findings come out as unreadable, wrapped, cut,
// however the files were ordered.
std::vector<Finding> brokenFiles(const std::vector<File>& files) {
  std::vector<File> unreadable, wrapped, cut;
  for (const File& f : files) {
    // Some ffprobe builds read past the ID3 tag and probe a wrapped song as a fine one, so every
    // song named .mp3 is looked into, not only those that failed.
    bool song_named_mp3 =
        f.Kind == media::kSong && base::AsciiEqualFold(base::Extension(f.Path), ".mp3");
    // M4AInMP3 stands last because it has to look into the file, and the cheaper tests spare most
    // files that.
    if (song_named_mp3 && (!Probed(f) || !f.Info.Video) && media::M4AInMP3(f.Path)) {
      wrapped.push_back(f);
    } else if (!Probed(f)) {
      unreadable.push_back(f);
    } else if (f.Stops > base::Duration{} || CutShort(f)) {
      // Either sign is enough: a known stop point, or a length well short of the recorded one.
      cut.push_back(f);
    }
  }
  std::vector<Finding> found;
  if (!unreadable.empty()) {
    size_t n = unreadable.size();
    found.push_back(Check(
        Count(n, "file can't be opened", "files can't be opened"), unreadable[0].Name,
        n == 1 ? "isn't a video or song any player can open" : fmt::format("and {} more", n - 1),
        unreadable));
  }
  if (!wrapped.empty()) {
    size_t n = wrapped.size();
    found.push_back(Check(
        Count(n, "song is an M4A with an .mp3 name", "songs are M4As with an .mp3 name"),
        wrapped[0].Name,
        n == 1 ? "few players open it; Check files repairs it" : fmt::format("and {} more", n - 1),
        wrapped));
  }
  if (!cut.empty()) {
    // The text describes the first file only, and a stop point goes before the recorded length:
    // "stops at 12:03 of 40:00" measures against the file's own length, "stops at 50:00 of
    // 1:00:00" against the expected one.
    const File& first = cut[0];
    std::string kind = first.Kind == media::kSong ? "song" : "video";
    std::string detail =
        first.Stops > base::Duration{}
            ? fmt::format("stops at {} of {}", clock(first.Stops), clock(first.Info.Length))
            : fmt::format("stops at {} of {}", clock(first.Info.Length), clock(first.Expected));
    // The kind is named only for a single file, since a longer list may mix songs and videos.
    found.push_back(Check(Count(cut.size(), kind + " stops early", "files stop early"), first.Name,
                          detail + AndMore(cut.size()), cut));
  }
  return found;
}

// Subtitles of unknown language get the benefit of the doubt: a track without a language or with
// "und", and an empty suffix, count as the wanted one. They need their own tests because
// SameLanguage matches no unknown language.
bool hasSubtitles(const std::string& language, const File& file) {
  for (const media::Subtitle& s : file.Info.Subtitles) {
    if (s.Lang.empty() || s.Lang == "und" || SameLanguage(s.Lang, language)) return true;
  }
  for (const std::string& suffix : file.Subtitles) {
    if (suffix.empty() || SameLanguage(suffix, language)) return true;
  }
  return false;
}

std::vector<Finding> missingSubtitles(const std::vector<File>& videos,
                                      const std::string& language) {
  std::vector<File> lacking;
  std::map<std::string, int64_t> carried;  // language name: how many of them carry it
  size_t bare = 0;
  for (const File& v : videos) {
    if (!Probed(v) || hasSubtitles(language, v)) continue;
    lacking.push_back(v);
    // A set, so that a language found both inside and beside one video counts once for it.
    std::set<std::string> names;
    for (const media::Subtitle& s : v.Info.Subtitles) names.insert(languageName(s.Lang));
    for (const std::string& suffix : v.Subtitles) names.insert(languageName(suffix));
    // Unreadable tags give an empty name. With that erased, a video that has only such tags counts
    // as bare.
    names.erase("");
    if (names.empty()) bare++;
    for (const std::string& name : names) carried[name]++;
  }
  if (lacking.empty()) return {};
  size_t n = lacking.size();
  std::string wanted = languageName(language);
  // An unreadable setting such as "english" has no name and is shown as it was given.
  if (wanted.empty()) wanted = language;
  std::string detail;
  if (carried.empty()) {
    detail = n == 1 ? "It has no subtitles" : "They have no subtitles";
  } else {
    std::vector<std::pair<std::string, int64_t>> names(carried.begin(), carried.end());
    // The map hands the names over in alphabetical order and a stable sort keeps that among
    // equals: French 2, German 2, Italian 1 gives "French or German".
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string some = names[0].first;
    if (names.size() > 1) some += " or " + names[1].first;
    if (bare == 0) {
      detail =
          n == 1 ? "It has " + some + " subtitles only" : "They have " + some + " subtitles only";
    } else if (bare == 1) {
      detail = "1 has none, the others " + some + " only";
    } else {
      detail = fmt::format("{} have none, the others {} only", bare, some);
    }
  }
  return {{.Tool = "subtitles",
           .Needs = true,
           .Title = Count(n, "video has no " + wanted + " subtitles",
                          "videos have no " + wanted + " subtitles"),
           .Detail = detail,
           .Action = "Find subtitles",
           .Paths = PathsOf(lacking)}};
}

// The group must not be empty. When every member is a copy, the first one's stem serves, mark
// included.
std::string nameOf(const std::vector<File>& group) {
  for (const File& f : group) {
    if (!IsCopy(f.Path)) return stem(f.Name);
  }
  return stem(group[0].Name);
}

// One finding covers all groups. With several, the title counts the groups; with one, it names the
// file, and the detail tells its copies apart.
std::vector<Finding> duplicates(const std::vector<File>& files) {
  std::vector<std::vector<File>> groups = Groups(files);
  if (groups.empty()) return {};
  Finding found{.Tool = "dupes", .Needs = true, .Action = "Compare…"};
  size_t copies = 0;
  for (const auto& group : groups) {
    // The paths take in the file to keep, while copies leaves one out per group: groups of 2 and 3
    // give 5 paths and 3 copies.
    for (const File& f : group) found.Paths.push_back(f.Path);
    copies += group.size() - 1;
  }
  if (groups.size() > 1) {
    found.Title = fmt::format("{} files are here more than once", groups.size());
    found.Lead = nameOf(groups[0]);
    found.Detail = fmt::format("and {} more; {} copies could go", groups.size() - 1, copies);
    return {found};
  }
  const std::vector<File>& group = groups[0];
  size_t m = group.size();
  std::string name = nameOf(group);
  found.Title =
      m == 2 ? fmt::format("{} is here twice", name) : fmt::format("{} is here {} times", name, m);
  // With one extension the names tell the copies apart; otherwise extension and size do, as in "As
  // .mp4 (700 MB) and .mkv (1.4 GB)".
  bool same_ext = sameExt(group);
  std::vector<std::string> labels;
  for (const File& f : group) {
    labels.push_back(
        same_ext ? f.Name
                 : fmt::format("{} ({})", base::AsciiLower(base::Extension(f.Path)), Size(f.Size)));
  }
  // Up to three are all listed. From four on, two are named and the rest counted.
  if (m <= 3) {
    found.Detail = "As " + labels[0];
    for (size_t i = 1; i < m; i++) found.Detail += " and " + labels[i];
  } else {
    found.Detail = fmt::format("As {}, {} and {} more", labels[0], labels[1], m - 2);
  }
  return {found};
}

// Counts videos whose episode number can be made out but whose own name lacks the usual code.
// Needs stays false, so the finding sorts behind the urgent ones.
std::vector<Finding> misnamed(const std::vector<File>& videos, const std::string& folder,
                              const EpisodeTitle& titles) {
  std::vector<File> counted;
  std::string suggestion;
  for (const File& v : videos) {
    if (!Probed(v)) continue;
    filenames::EpisodeNumber number = filenames::EpisodeOf(v.Path);
    // Only the last element is matched, so a code in a folder's name doesn't excuse the file.
    if (!number.found || RE2::PartialMatch(LastElement(v.Path), patterns().episodeCode)) continue;
    counted.push_back(v);
    // Once there is a suggestion, later files are only counted and titles isn't called for them. A
    // number without a season is taken as season 1.
    if (suggestion.empty()) {
      suggestion =
          EpisodeName(folder, number.season <= 0 ? 1 : number.season, number.episode, titles, v);
    }
  }
  if (counted.empty()) return {};
  return {{.Tool = "rename",
           .Title = Count(counted.size(), "episode isn't named the usual way",
                          "episodes aren't named the usual way"),
           .Lead = LastElement(counted[0].Path),
           .Detail = "→ " + suggestion,
           .Action = "Rename…",
           .Paths = PathsOf(counted)}};
}

// Either flag is enough for a song to have lyrics. The tool is "subtitles", so these songs add to
// the same entry in Counts as videos without subtitles.
std::vector<Finding> missingLyrics(const std::vector<File>& songs) {
  std::vector<File> counted;
  for (const File& s : songs) {
    if (Probed(s) && !s.Info.Lyrics && !s.Lyrics) counted.push_back(s);
  }
  if (counted.empty()) return {};
  size_t n = counted.size();
  return {{.Tool = "subtitles",
           .Title = Count(n, "song has no lyrics", "songs have no lyrics"),
           .Lead = stem(counted[0].Name),
           .Detail = n == 1 ? "" : fmt::format("and {} more", n - 1),
           .Action = "Find lyrics",
           .Paths = PathsOf(counted)}};
}

// A song that lacks several things is listed once but adds to each counter, so the numbers in the
// detail may sum to more than the one in the title.
std::pair<std::vector<Finding>, bool> missingTags(const std::vector<File>& songs) {
  std::vector<File> counted;
  int64_t cover = 0, artist = 0, album = 0, year = 0;
  for (const File& s : songs) {
    if (!Probed(s)) continue;
    bool no_cover = !s.Info.Cover, no_artist = s.Info.Tags.Artist.empty(),
         no_album = s.Info.Tags.Album.empty(), no_year = s.Info.Tags.Date.empty();
    if (!(no_cover || no_artist || no_album || no_year)) continue;
    counted.push_back(s);
    cover += no_cover;
    artist += no_artist;
    album += no_album;
    year += no_year;
  }
  if (counted.empty()) return {{}, false};
  // At most three parts: with all four, the year is left out.
  std::string detail;
  int parts = 0;
  for (auto [n, text] : {std::pair{cover, "no cover"}, std::pair{artist, "no artist"},
                         std::pair{album, "no album"}, std::pair{year, "no year"}}) {
    if (n == 0 || parts == 3) continue;
    // parts is still 0 at the first part, which therefore gets no comma in front.
    detail += fmt::format("{}{} {}", parts++ ? ", " : "", n, text);
  }
  size_t n = counted.size();
  Finding found{.Tool = "tags",
                .Title = cover > 0 ? Count(n, "song is missing tags or a cover",
                                           "songs are missing tags or a cover")
                                   : Count(n, "song is missing tags", "songs are missing tags"),
                .Detail = detail,
                .Action = "Fill in tags",
                .Paths = PathsOf(counted)};
  // The cover result is given apart so that Build can call covers fine while other tags are
  // missing.
  return {{found}, cover > 0};
}

std::vector<Finding> leftovers(const std::vector<library::Leftover>& left) {
  if (left.empty()) return {};
  int64_t total = 0;
  std::vector<std::string> paths;
  for (const library::Leftover& l : left) {
    total += l.Size;
    paths.push_back(l.Path);
  }
  size_t n = left.size();
  // Name may hold a subfolder, hence LastElement: "sub/x.mkv.part" is shown as "x.mkv.part".
  return {{.Tool = "check",
           .Title =
               Count(n, "unfinished download was left here", "unfinished downloads were left here"),
           .Lead = LastElement(left[0].Name),
           .Detail = Size(total) + " in all" + AndMore(n),
           .Action = "Look at them",
           .Paths = std::move(paths)}};
}

// The title gives the size of all videos, while the saving and the paths concern only those in an
// old codec.
std::vector<Finding> shrinkable(const std::vector<File>& videos) {
  int64_t total = 0, old_total = 0;
  std::vector<File> old;
  for (const File& v : videos) {
    total += v.Size;
    if (!v.Info.Video) continue;
    const auto& codecs = convert::kOldCodecs;
    if (std::find(codecs.begin(), codecs.end(), v.Info.Video->Codec) == codecs.end()) continue;
    old.push_back(v);
    old_total += v.Size;
  }
  // The saving is reckoned at 45 percent, multiplied first because 45 / 100 alone would be 0. Old
  // videos of 2 GiB would save 0.9 GiB and go unmentioned; 2.3 GiB would save 1.035 GiB and are
  // reported.
  int64_t saving = old_total * 45 / 100;
  if (saving < (int64_t{1} << 30)) return {};
  return {{.Tool = "convert",
           .Title = "The videos take " + Size(total),
           .Detail = "“Smaller, same look” would save about " + Size(saving),
           .Action = "Shrink…",
           .Paths = PathsOf(old)}};
}

}  // namespace detail

std::string EpisodeName(const std::string& folder, int64_t season, int64_t episode,
                        const EpisodeTitle& titles, const File& file) {
  std::string show = ShowOf(file.Path, folder, file.Info.Tags);
  // titles may be empty, and calling an empty std::function throws. Without a show there is
  // nothing to look up either.
  std::string title = titles && !show.empty() ? titles(show, season, episode) : "";
  naming::Values values;
  values.Tags.Show = show;
  values.Tags.Season = season;
  values.Tags.Episode = episode;
  values.Tags.Title = title;
  std::string name = naming::Template("{show} S{season}E{episode} - {title}").Name(values);
  // Otherwise a file without a name would be offered a bare extension such as ".mkv".
  if (name.empty()) return "";
  return name + base::AsciiLower(base::Extension(file.Path));
}

Report Build(const std::string& dir, const std::vector<library::Leftover>& leftovers, bool more,
             const std::vector<File>& files, const std::string& language, bool shrink,
             const EpisodeTitle& titles, base::Time when) {
  // The fields not set here keep their defaults, so Findings, Fine and Counts hold empty
  // containers and can be dereferenced below.
  Report report{.Dir = dir, .Looked = when.UnixNano() / 1'000'000, .More = more};
  std::vector<File> videos, songs;
  // Whatever isn't a video is counted as a song.
  for (const File& f : files) (f.Kind == media::kVideo ? videos : songs).push_back(f);
  report.Videos = static_cast<int64_t>(videos.size());
  report.Songs = static_cast<int64_t>(songs.size());
  std::vector<Finding>& findings = *report.Findings;
  std::vector<std::string>& fine = *report.Fine;
  auto add = [&](std::vector<Finding> found) {
    for (Finding& f : found) {
      if (!f.Paths.empty()) findings.push_back(std::move(f));
    }
  };

  std::vector<Finding> broken = detail::brokenFiles(files);
  // Passed as a copy, like copies below, because its emptiness is asked about again at the end:
  // Fine has its own order, with "broken files" last.
  add(broken);
  if (!videos.empty()) {
    std::vector<Finding> subtitles = detail::missingSubtitles(videos, language);
    if (subtitles.empty()) fine.push_back("subtitles");
    add(std::move(subtitles));
  }
  std::vector<Finding> copies = detail::duplicates(files);
  add(copies);
  if (!videos.empty()) add(detail::misnamed(videos, dir, titles));
  if (!songs.empty()) {
    std::vector<Finding> lyrics = detail::missingLyrics(songs);
    auto [tags, lacks_cover] = detail::missingTags(songs);
    // Must be read before the vectors are moved from.
    bool tags_fine = tags.empty(), lyrics_fine = lyrics.empty();
    add(std::move(lyrics));
    add(std::move(tags));
    if (tags_fine) fine.push_back("tags");
    // A missing cover keeps both "tags" and "covers" out of Fine, a missing album only "tags".
    if (!lacks_cover) fine.push_back("covers");
    if (lyrics_fine) fine.push_back("lyrics");
  }
  add(detail::leftovers(leftovers));
  if (shrink) add(detail::shrinkable(videos));
  if (copies.empty()) fine.push_back("copies");
  if (broken.empty()) fine.push_back("broken files");

  // A tool may have several findings, so their paths are added up: one unreadable file and one
  // leftover make 2 for "check".
  for (const Finding& f : findings) {
    if (f.Tool != "convert") (*report.Counts)[f.Tool] += static_cast<int64_t>(f.Paths.size());
  }
  // Stable, so the order of the checks holds within the urgent findings and within the rest.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.Needs && !b.Needs; });
  return report;
}

}  // namespace zorv::look
