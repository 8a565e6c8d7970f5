// The Tools page's duplicates tool: the search as the job "dupes", the prints it keeps between
// searches, and the bin for the copies the user drops.
#include "toolspages/dupes.hpp"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "base/file.hpp"
#include "base/path.hpp"
#include "bind/bind.hpp"
#include "library/library.hpp"
#include "media/media.hpp"
#include "platform/trash.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {

namespace {

const base::Error ErrNotBinnable =
    base::New("only videos, songs and unfinished downloads go to the bin from here");
const base::Error ErrBinFolder = base::New("it's a folder");

// Reading progress goes out once per this many probed files, and for the last one.
constexpr int64_t kReadingEvery = 8;

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why the path may not go to the bin from the page, or no error when it may.
base::Error binnable(const std::string& path) {
  bool wanted = media::KindOf(path).has_value() || library::IsLeftover(lastElement(path));
  if (!path.starts_with('/') || !wanted) return ErrNotBinnable;
  auto st = base::Lstat(path);
  if (!st) return st.error();
  if (S_ISDIR(st->st_mode)) return ErrBinFolder;
  return {};
}

// The files once each, in their first place. Besides repeated paths, a file reached again under
// another path (a folder given twice through a link or a bind mount) is dropped by its device and
// inode: compared with itself, it would be offered as its own copy and its only copy binned.
std::vector<library::File> once(std::vector<library::File> files) {
  std::set<std::string> paths;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<library::File> out;
  for (library::File& f : files) {
    if (!paths.insert(f.Path).second) continue;
    if (auto st = base::Stat(f.Path); st && !seen.emplace(st->st_dev, st->st_ino).second) continue;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

void dupesTool::addMethods(bind::Table& t) {
  using bind::Svc;
  t.Served("FindDupes", [this](const base::Context&, const Svc& svc, DupesRequest request) {
    return FindDupes(svc, std::move(request));
  });
  t.Served("StopDupes", [this](const base::Context&, const Svc&) { StopDupes(); });
  // Bin needs nothing of the back end, and answers every failure in its record.
  t.Plain("Bin",
          [this](const base::Context&, std::vector<std::string> paths) { return Bin(paths); });
}

base::Error dupesTool::FindDupes(const std::shared_ptr<::zorv::service::Service>& svc,
                                 DupesRequest request) {
  return tools_.runs().start(
      "dupes", true, [this, svc, request = std::move(request)](const base::Context& ctx) {
        dupesFound found = findDupes(ctx, *svc, request.Dirs, request.Files, request.Mode);
        // A stopped or replaced search says nothing more.
        if (ctx.Err()) return;
        tools_.emit<"dupes:done">(DupesDone{
            .Groups = std::move(found.groups), .Files = found.files, .Error = found.err.Message()});
      });
}

void dupesTool::StopDupes() { tools_.runs().cancel("dupes"); }

dupesTool::dupesFound dupesTool::findDupes(const base::Context& ctx, ::zorv::service::Service& svc,
                                           const std::vector<std::string>& folders,
                                           const std::vector<std::string>& files,
                                           const std::string& mode) {
  dupesFound found;
  // Only absolute paths are listed, as the page's other tools do: a relative one would be read
  // against the program's working folder.
  std::vector<library::File> listed;
  if (!files.empty()) {
    std::vector<std::string> picked;
    for (const std::string& f : files) {
      if (f.starts_with('/')) picked.push_back(f);
    }
    auto listing = library::Pick(picked);
    if (!listing) {
      found.err = listing.error();
      return found;
    }
    listed = std::move(listing->Files);
  }
  for (const std::string& folder : folders) {
    std::string clean = base::CleanPath(folder);
    auto listing =
        clean.starts_with('/') ? library::Scan(clean, true) : base::Fail(ErrRelativeFolder);
    if (!listing) {
      found.err = listing.error();
      return found;
    }
    for (library::File& f : listing->Files) listed.push_back(std::move(f));
  }
  listed = once(std::move(listed));

  const int64_t total = static_cast<int64_t>(listed.size());
  tools_.emit<"dupes:progress">(DupesProgress{.Stage = "reading", .Done = 0, .Total = total});
  // The files go to the finder with their size and time; their probe facts are asked for only as
  // the mode needs them (in the "file" mode: the copies found), the newest search's first.
  std::vector<dupes::File> kept;
  kept.reserve(listed.size());
  for (const library::File& f : listed) {
    auto st = base::Stat(f.Path);
    if (!st) continue;
    kept.push_back(
        dupes::File{.Path = f.Path,
                    .Size = st->st_size,
                    .Modified = base::Time::FromUnixNano(nanos(st->st_mtim)),
                    .Beside = static_cast<int64_t>(f.Subtitles.size()) + (f.Lyrics ? 1 : 0)});
  }
  // The prober calls back one file at a time, so the counts need no lock.
  int64_t unread = 0;
  auto facts = [&](const base::Context& c, const std::vector<std::string>& paths,
                   const media::Prober::Callback& give) {
    const int64_t asked = static_cast<int64_t>(paths.size());
    int64_t count = 0;
    return tools_.prober(svc)->All(
        c, paths, [&](size_t i, const media::Info& info, const base::Error& err) {
          if (err) unread++;
          give(i, info, err);
          count++;
          if (count % kReadingEvery == 0 || count == asked) {
            tools_.emit<"dupes:progress">(
                DupesProgress{.Stage = "reading", .Done = count, .Total = asked});
          }
        });
  };

  const std::string how =
      mode == dupes::kModeName || mode == dupes::kModeFile ? mode : std::string(dupes::kModeSound);
  const std::string stage = how == dupes::kModeFile ? "comparing" : "listening";
  const std::string ffmpeg = svc.Tools().FFmpeg;
  auto groups = dupes::Find(
      ctx, kept, how,
      [this, &ffmpeg](const base::Context& c, const std::string& path) {
        return printOf(c, ffmpeg, path);
      },
      [&](int64_t done, int64_t all) {
        tools_.emit<"dupes:progress">(DupesProgress{.Stage = stage, .Done = done, .Total = all});
      },
      dupes::kPrintTime, facts);
  found.files = static_cast<int64_t>(kept.size()) - unread;
  if (groups) {
    found.groups = std::move(*groups);
  } else {
    found.err = groups.error();
  }
  return found;
}

base::Result<dupes::Print> dupesTool::printOf(const base::Context& ctx, const std::string& ffmpeg,
                                              const std::string& path) {
  auto st = base::Stat(path);
  if (!st) return base::Fail(st.error());
  const int64_t size = st->st_size;
  const int64_t mod = nanos(st->st_mtim);
  {
    std::lock_guard lock(prints_.mu);
    if (prints_.by) {
      auto it = prints_.by->find(path);
      if (it != prints_.by->end() && it->second.size == size && it->second.mod == mod) {
        return it->second.print;
      }
    }
  }
  auto print = dupes::Fingerprint(ctx, ffmpeg, path);
  if (!print) return print;
  std::lock_guard lock(prints_.mu);
  if (!prints_.by || prints_.by->size() > kKeptPrints) prints_.by.emplace();
  (*prints_.by)[path] = printKept{.size = size, .mod = mod, .print = *print};
  return print;
}

Binned dupesTool::Bin(const std::vector<std::string>& paths) {
  Binned binned;
  for (const std::string& path : paths) {
    base::Error err = binnable(path);
    if (!err) err = platform::Trash(path);
    if (err) {
      binned.Failed->push_back(BinFailed{.Path = path, .Error = err.Message()});
      seam_.log.Warn("couldn't move a file to the bin", {{"path", path}, {"err", err}});
      continue;
    }
    seam_.log.Info("moved a file to the bin", {{"path", path}});
    binned.Moved++;
  }
  return binned;
}

}  // namespace zorv::toolspages
