/*
 * Plans, carries out and takes back the renaming of media files by a template, with the subtitles
 * and other side files that belong to them. Plan only reads the disk: it works out tags, number
 * and new name for each file and gives every file a Change with a status and, where it isn't
 * renamed, a reason. Apply acts on the kRename changes and returns the moves it made, which Undo
 * takes to reverse them. Both move files through detail::move, which refuses a taken name, since
 * the disk may have changed after the plan.
 */
#include "rename/rename.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "filenames/filenames.hpp"
#include "look/look.hpp"
#include "platform/rename.hpp"

namespace zorv::rename {

namespace {

// Kept in lower case with the dot, the form IsSideFile compares against.
constexpr std::array<std::string_view, 8> kSideExtensions = {".srt", ".vtt", ".ass", ".ssa",
                                                             ".sub", ".idx", ".lrc", ".nfo"};

// Added to the end of a file's name while only its letter case changes; see move.
constexpr std::string_view kCaseStep = ".zorv-renaming";

// The folder part of a path and its last element.
std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}
std::string_view baseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
std::string join(const std::string& dir, std::string_view name) {
  // Keeps a file in the root folder at "/a" rather than "//a".
  if (dir.ends_with('/')) return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A file name split into its stem, its conversion mark (" (smaller)") and its extension.
struct nameParts {
  std::string bare;  // the stem without its conversion mark
  std::string mark;
  std::string ext;
};
nameParts partsOf(std::string_view path) {
  std::string_view name = baseOf(path);
  size_t at = base::ExtensionAt(name);
  auto [bare, mark] = look::ConversionMark(name.substr(0, at));
  return {std::move(bare), std::move(mark), std::string(name.substr(at))};
}

// Whether something is at path (links not followed).
bool exists(const std::string& path) { return base::Lstat(path).has_value(); }

// Whether a and b are one file under two letter cases of one path (as on a file system that
// ignores case).
bool sameUnderCase(const std::string& a, const std::string& b) {
  // Both tests are needed: two hard links can share an inode under different names, and on a file
  // system that minds case "a.mp4" and "A.mp4" can be two files.
  if (base::ToLower(a) != base::ToLower(b)) return false;
  auto sa = base::Lstat(a);
  auto sb = base::Lstat(b);
  return sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

// A plain rename refused for an existing target, told as "file already exists".
base::Error noReplace(const std::string& from, const std::string& to) {
  base::Error err = platform::RenameNoReplace(from, to);
  if (base::ErrnoOf(err) == EEXIST) return ErrExists;
  return err;
}

bool ofPlanKind(const File& file, std::string_view kind) {
  // Any plan other than "songs", episodes included, is about videos.
  return file.Kind == (kind == "songs" ? "song" : "video");
}

// n with at least width digits, zeros in front.
std::string numberOf(int n, int width) {
  // 7 at width 2 gives "07"; 123 at width 2 stays "123", never cut.
  std::string digits = std::to_string(n);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace

bool IsSideFile(std::string_view path) {
  std::string ext = base::ToLower(base::Extension(baseOf(path)));
  return std::find(kSideExtensions.begin(), kSideExtensions.end(), ext) != kSideExtensions.end();
}

base::Result<std::vector<Change>> Plan(std::vector<File> files, const naming::Template& tmpl,
                                       std::string_view kind, std::string_view show,
                                       const EpisodeTitleFunc& episode_title,
                                       std::string_view folder) {
  // A template that can't be read fails the whole plan before any file is looked at.
  if (auto parsed = tmpl.parse(); !parsed) return base::Fail(parsed.error());

  std::vector<std::string> lower;
  lower.reserve(files.size());
  for (const File& f : files) lower.push_back(base::ToLower(f.Path));
  std::vector<size_t> listing(files.size());
  for (size_t i = 0; i < listing.size(); i++) listing[i] = i;
  // Sorts indexes rather than files, so numbers and changes can stay in the caller's order until
  // the end. Paths are compared without letter case, and equal ones keep the order they came in.
  std::stable_sort(listing.begin(), listing.end(),
                   [&](size_t a, size_t b) { return lower[a] < lower[b]; });

  std::vector<int> numbers(files.size(), 0);
  int counted = 0;
  for (size_t i : listing) {
    // Numbers are given before tags are worked out, so a file that is skipped later still uses one
    // up and leaves a gap.
    if (ofPlanKind(files[i], kind)) numbers[i] = ++counted;
  }
  // At least two digits, and more when the count needs them: with 120 files the seventh is "007".
  const int width = std::max<int>(2, static_cast<int>(std::to_string(counted).size()));

  // Files without a copy or conversion mark claim their names before their copies.
  std::vector<size_t> handling = listing;
  // The stable partition keeps the listing order within each group. It settles only who claims a
  // name first; numbers are already given and the result goes back to listing order.
  std::stable_partition(handling.begin(), handling.end(),
                        [&](size_t i) { return !look::IsCopy(files[i].Path); });

  std::vector<Change> changes(files.size());
  std::set<std::string> claimed;
  // Each folder is listed once per plan, however many of its files move.
  std::map<std::string, detail::Listing> listed;
  for (size_t i : handling) {
    const File& file = files[i];
    Change& c = changes[i];
    c.From = file.Path;
    if (!ofPlanKind(file, kind)) {
      c.Status = kOther;
      c.Why = kind == "songs" ? "Not a song, left alone" : "Not a video, left alone";
      continue;
    }
    auto tags = detail::tagsFor(file, kind, show, episode_title, folder);
    if (!tags) {
      c.Status = kSkip;
      c.Why = "Not an episode, left alone";
      continue;
    }
    std::string name =
        tmpl.Name(naming::Values{.Tags = *tags, .Number = numberOf(numbers[i], width)});
    if (name.empty()) {
      c.Status = kSkip;
      c.Why = "Nothing to name it by";
      continue;
    }
    nameParts parts = partsOf(file.Path);
    const std::string dir = dirOf(file.Path);
    // The mark and extension are carried over as they were, so a converted copy doesn't compete
    // with its original for one name.
    const std::string to = join(dir, name + parts.mark + parts.ext);
    // Claims ignore letter case, so two files never plan names that would be one on a file system
    // that ignores case.
    std::string key = base::ToLower(to);
    if (to == file.Path) {
      c.Status = kSame;
      c.Why = "Already named so";
    } else if (claimed.contains(key)) {
      c.Status = kClash;
      c.Why = "Another file here would get that name";
    } else if (exists(to) && !sameUnderCase(to, file.Path)) {
      // A target that is this same file under another letter case is no clash, only a change of
      // case. Otherwise the disk counts as it is now: a name that another file in the plan is
      // about to give up is still taken.
      c.Status = kClash;
      c.Why = "A file already has that name";
    } else {
      c.Status = kRename;
      c.To = to;
      auto it = listed.find(dir);
      if (it == listed.end()) it = listed.emplace(dir, detail::listFiles(dir)).first;
      c.Extras = detail::extras(file.Path, to, it->second);
    }
    // A file that keeps its name claims it as well; files skipped above claim nothing.
    claimed.insert(std::move(key));
  }

  std::vector<Change> ordered;
  ordered.reserve(changes.size());
  for (size_t i : listing) ordered.push_back(std::move(changes[i]));
  return ordered;
}

// Stops at the first failure and returns the moves already made along with the error, so that the
// caller can hand them to Undo.
std::pair<std::vector<Rename>, base::Error> Apply(const std::vector<Change>& changes) {
  std::vector<Rename> done;
  for (const Change& c : changes) {
    if (c.Status != kRename || c.To.empty()) continue;
    // The media file goes first, so if it can't be moved its side files stay beside it.
    std::vector<Rename> moves = {{c.From, c.To}};
    moves.insert(moves.end(), c.Extras.begin(), c.Extras.end());
    for (const Rename& m : moves) {
      if (base::Error err = detail::move(m.From, m.To)) {
        return {std::move(done), base::Errorf("couldn't rename %s: %w", baseOf(m.From), err)};
      }
      done.push_back(m);
    }
  }
  return {std::move(done), {}};
}

base::Error Undo(const std::vector<Rename>& moves, std::vector<Rename>* left) {
  base::Error noted;
  std::vector<Rename> stayed;
  // Goes backwards because a later move may have taken a name an earlier one freed: after a to b
  // and then c to a, a must return to c before b can return to a.
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    base::Error err;
    // The move can't be reversed if nothing is at the new name any more, or if something else now
    // holds the old one.
    if (!exists(it->To) || (exists(it->From) && !sameUnderCase(it->From, it->To))) {
      err = ErrChangedSince;
    } else {
      err = detail::move(it->To, it->From);
    }
    if (!err) continue;
    // A failure doesn't stop the rest; when several fail, the last one met is returned.
    noted = err;
    // Only a file still at its new name can be moved back by a later try.
    if (exists(it->To)) stayed.push_back(*it);
  }
  // Gathered backwards, so it is turned round again and can be passed to another Undo as it is.
  if (left) *left = std::vector<Rename>(stayed.rbegin(), stayed.rend());
  return noted;
}

namespace detail {

// Returns the tags the template is filled from, or nothing for an episode plan's file with no
// episode number in its name or tags.
std::optional<meta::Tags> tagsFor(const File& file, std::string_view kind, std::string_view show,
                                  const EpisodeTitleFunc& episode_title, std::string_view folder) {
  nameParts parts = partsOf(file.Path);
  // The name is read without its conversion mark, so " (smaller)" can't end up in a title.
  const std::string bare_path = join(dirOf(file.Path), parts.bare + parts.ext);
  meta::Tags tags = file.Tags;

  if (kind == "songs") {
    if (tags.Title.empty() || tags.Artist.empty()) {
      // The file name only fills gaps; a title or artist from the tags wins.
      filenames::Song song = filenames::SongOfName(bare_path);
      if (tags.Title.empty()) tags.Title = song.title;
      if (tags.Artist.empty()) tags.Artist = song.artist;
    }
    return tags;
  }

  if (kind == "episodes") {
    filenames::EpisodeNumber ep = filenames::EpisodeOf(bare_path);
    int64_t season = ep.season;
    int64_t episode = ep.episode;
    // For episodes the name comes before the tags, which are asked only when the name holds no
    // number.
    if (!ep.found) {
      if (file.Tags.Episode <= 0) return std::nullopt;
      season = file.Tags.Season;
      episode = file.Tags.Episode;
    }
    std::string show_name(base::TrimSpace(show));
    if (show_name.empty()) show_name = look::ShowOf(bare_path, folder, file.Tags);
    // A season of 0 or less becomes 1, before the episode's title is looked up.
    season = std::max<int64_t>(season, 1);
    std::string title;
    if (episode_title) title = episode_title(show_name, season, episode).first;
    // A tag title that only repeats the file name says nothing about the episode, so the title
    // stays empty instead.
    if (title.empty() && base::ToLower(file.Tags.Title) != base::ToLower(parts.bare)) {
      title = file.Tags.Title;
    }
    return meta::Tags{.Title = title,
                      .Show = show_name,
                      .Season = season,
                      .Episode = episode,
                      .Date = file.Tags.Date};
  }

  if (tags.Title.empty()) tags.Title = filenames::TitleOf(parts.bare);
  // The plain stem is the last resort, so a title is missing only when the stem is empty.
  if (tags.Title.empty()) tags.Title = parts.bare;
  return tags;
}

Listing listFiles(const std::string& dir) {
  Listing out;
  auto entries = base::ListDirEntries(dir);
  // A folder that can't be listed gives no names: its media files can still be renamed, without
  // side files.
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    bool folder = e.type == DT_DIR;
    // Some file systems don't tell an entry's type while listing, so it is looked up. Links aren't
    // followed and count as files.
    if (e.type == DT_UNKNOWN) {
      auto st = base::Lstat(join(dir, e.name));
      folder = st && S_ISDIR(st->st_mode);
    }
    if (!folder) out.names.push_back(e.name);
  }
  // Sorted so that side files come out in the same order whatever order the folder gives.
  std::sort(out.names.begin(), out.names.end());
  return out;
}

std::vector<Rename> extras(const std::string& from, const std::string& to, const Listing& listing) {
  const std::string dir = dirOf(from);
  std::string_view name = baseOf(from);
  const std::string stem(name.substr(0, base::ExtensionAt(name)));
  std::string_view new_name = baseOf(to);
  const std::string new_stem(new_name.substr(0, base::ExtensionAt(new_name)));
  // The dot keeps "Clip 2.srt" from being taken as a side file of "Clip.mp4".
  const std::string lead = stem + ".";

  std::vector<Rename> out;
  for (const std::string& entry : listing.names) {
    if (!entry.starts_with(lead) || !IsSideFile(entry)) continue;
    std::string_view rest = std::string_view(entry).substr(stem.size());
    // For "Clip.en.srt" beside "Clip.mp4", rest is ".en.srt" and middle ".en", so the language
    // stays in the new name. A space in the middle, as in "Clip.Part two.srt", is taken as a sign
    // of another file's longer name.
    std::string_view middle = rest.substr(0, base::ExtensionAt(rest));
    if (middle.find(' ') != std::string_view::npos) continue;
    out.push_back({join(dir, entry), join(dir, new_stem + std::string(rest))});
  }
  return out;
}

std::vector<Rename> extras(const std::string& from, const std::string& to) {
  return extras(from, to, listFiles(dirOf(from)));
}

base::Error move(const std::string& from, const std::string& to) {
  // Where case is ignored, the new spelling already exists as the file itself and a rename that
  // refuses to replace would fail. So "clip.mp4" goes through "clip.mp4.zorv-renaming" to
  // "Clip.mp4".
  if (from != to && base::ToLower(from) == base::ToLower(to)) {
    const std::string step = from + std::string(kCaseStep);
    if (base::Error err = platform::RenameNoReplace(from, step)) return err;
    base::Error err = noReplace(step, to);
    if (!err) return {};
    // The file goes back under its old name rather than staying under the passing one.
    if (base::Error back = platform::RenameNoReplace(step, from)) {
      return base::Errorf("%w (and it stays as %s: %v)", err, baseOf(step), back);
    }
    return err;
  }
  // Equal paths end here too, with ErrExists if the file is there; Plan marks such files kSame, so
  // Apply passes them over.
  if (exists(to)) return ErrExists;
  // The rename itself refuses to replace as well, which covers a file that appears after the check
  // above.
  return noReplace(from, to);
}

}  // namespace detail

}  // namespace zorv::rename
