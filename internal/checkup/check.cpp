/*
 * Turns the gathered facts of each file into at most one issue and sorts the issues for the page.
 * Check asks judge for the problem, lets common fill the fields that don't depend on it, and then
 * adds the leftovers. The order of the tests in judge decides which problem a file with several is
 * listed under, while kOrder decides only where that issue stands in the list. No state is kept
 * between calls. BetterOf stands apart: Check makes no "better" issue, though kOrder has a place
 * for one.
 */
#include <algorithm>
#include <array>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "checkup/checkup.hpp"
#include "filenames/filenames.hpp"

namespace zorv::checkup {
namespace {

using namespace std::chrono_literals;

// The problems in listing order; an issue's rank is its problem's place here.
constexpr std::array<std::string_view, 7> kOrder = {kUnreadable, kWrapped,    kShort, kSmaller,
                                                    kMismatch,   kUnfinished, kBetter};

// Problems outside the list rank first.
int rank(std::string_view problem) {
  auto at = std::find(kOrder.begin(), kOrder.end(), problem);
  return at == kOrder.end() ? -1 : static_cast<int>(at - kOrder.begin());
}

// The issue fields every file's issue shares, whatever its problem.
Issue common(const File& f, const ShowRule& show) {
  Issue is;
  is.Path = f.Path;
  is.Name = f.Name;
  is.Kind = f.Kind;
  is.Size = f.Size;
  if (f.Known) is.Download = f.Known->ID;
  if (f.Info.Video) is.Height = f.Info.Video->Height;
  filenames::EpisodeNumber ep = filenames::EpisodeOf(f.Path);
  // A song can carry an episode number in its name too, so the kind must be video as well;
  // otherwise the show stays empty and both numbers stay 0.
  if (ep.found && f.Kind == media::kVideo) {
    std::string folder = std::filesystem::path(f.Path).parent_path().string();
    // Calling an empty std::function throws, so without a rule the show is left blank.
    is.Show = show ? show(f.Path, folder, f.Info.Tags) : "";
    is.Season = ep.season;
    is.Episode = ep.episode;
  }
  return is;
}

std::string stopsAt(base::Duration at, base::Duration of) {
  return base::Sprintf("Stops at %s of %s", detail::clock(at), detail::clock(of));
}

// The problem and detail of the first rule that fits the file; nullopt when it is fine.
std::optional<std::pair<std::string_view, std::string>> judge(const File& f) {
  // Asked before Err, so a wrapped song whose probe failed is still listed as wrapped.
  if (f.Wrapped) return std::pair{kWrapped, std::string("An M4A with an .mp3 name")};
  if (f.Err) return std::pair{kUnreadable, std::string("It can't be opened")};
  base::Duration length = f.Info.Length;
  if (f.Stops > 0ns) return std::pair{kShort, stopsAt(f.Stops, length)};
  // The rules above need nothing but the file; those below compare it with its download's record.
  if (!f.Known) return std::nullopt;
  const Known& k = *f.Known;
  // The slack is the larger of 5 % and 10 s: a 110 s record allows down to 100 s, an hour down to
  // 57 min. A length of 0 on either side means unknown and skips the rule.
  if (k.Length > 0ns && length > 0ns &&
      length < k.Length - std::max(k.Length / 20, base::Duration(10s))) {
    return std::pair{kShort, stopsAt(length, k.Length)};
  }
  // In 128 bits: a record's size comes from a server and may be near the 64-bit limit.
  if (k.Size > 0 && !k.Estimated &&
      static_cast<__int128>(f.Size) < static_cast<__int128>(k.Size) * 98 / 100) {
    return std::pair{kSmaller, base::Sprintf("%s of the %s downloaded", detail::sizeText(f.Size),
                                             detail::sizeText(k.Size))};
  }
  if (k.Mismatch)
    return std::pair{kMismatch, std::string("Its checksum isn't the one given for it")};
  return std::nullopt;
}

}  // namespace

bool Broken(std::string_view problem) {
  return problem == kUnreadable || problem == kWrapped || problem == kShort ||
         problem == kSmaller || problem == kMismatch;
}

Checked Check(const std::vector<File>& files, const std::vector<library::Leftover>& leftovers,
              const ShowRule& show) {
  Checked out;
  for (const File& f : files) {
    auto found = judge(f);
    if (!found) {
      ++out.fine;
      continue;
    }
    Issue is = common(f, show);
    is.Problem = std::string(found->first);
    is.Detail = std::move(found->second);
    out.issues.push_back(std::move(is));
  }
  // Leftovers aren't judged and don't count as fine.
  for (const library::Leftover& l : leftovers) {
    Issue is;
    is.Path = l.Path;
    is.Name = l.Name;
    is.Size = l.Size;
    is.Problem = std::string(kUnfinished);
    is.Detail = "Unfinished, " + detail::sizeText(l.Size) + " · " + detail::leftBy(l.Path);
    out.issues.push_back(std::move(is));
  }
  // The sort must be stable, since files with the same problem have equal rank and should stay in
  // scan order.
  std::stable_sort(out.issues.begin(), out.issues.end(), [](const Issue& a, const Issue& b) {
    return rank(a.Problem) < rank(b.Problem);
  });
  return out;
}

int64_t BetterOf(int64_t height, const std::vector<int64_t>& offered) {
  if (height <= 0) return 0;
  int64_t best = 0;
  for (int64_t h : offered) best = std::max(best, h);
  // The product is taken in 128 bits because three times a huge height would overflow 64. A height
  // of 720 needs at least 1080.
  return static_cast<__int128>(best) >= static_cast<__int128>(height) * 3 / 2 ? best : 0;
}

namespace detail {

std::string leftBy(std::string_view path) {
  // Lower case first, so ".CRDOWNLOAD" is known too.
  std::string ext = base::AsciiLower(base::Extension(path));
  if (ext == ".download") return "Safari's";
  if (ext == ".crdownload") return "a Chromium browser's";
  if (ext == ".opdownload") return "Opera's";
  if (ext == ".part") return "Firefox's or yt-dlp's";
  return "another program's";
}

}  // namespace detail
}  // namespace zorv::checkup
