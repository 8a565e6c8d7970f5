#include "library/library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "base/unicode.hpp"

namespace zorv::library {
namespace {

constexpr std::array<std::string_view, 5> kSubtitleExts = {".srt", ".vtt", ".ass", ".ssa", ".sub"};
constexpr std::string_view kLyricsExt = ".lrc";
constexpr std::array<std::string_view, 6> kLeftoverExts = {".part",    ".crdownload", ".ytdl",
                                                           ".partial", ".opdownload", ".download"};
constexpr int64_t kWholeMax = 131072;
constexpr int64_t kEnd = 65536;

std::string LowerExt(std::string_view path) { return base::ToLower(base::Extension(path)); }

// The path lower-cased without its extension.
std::string Stem(std::string_view path) {
  std::string lower = base::ToLower(path);
  lower.resize(base::ExtensionAt(lower));
  return lower;
}

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

int64_t Millis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

using Entry = base::DirEntry;

// The walk below lists folders with their entries' types and tests files with the system calls
// themselves: a library holds many thousands of files, most never looked at twice, and a failed
// look is no error worth a message here.

// The entries of a folder in byte order of their names; "." and ".." left out.
base::Result<std::vector<Entry>> Entries(const std::string& dir) {
  auto entries = base::ListDirEntries(dir);
  if (!entries) return base::Fail(entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// The real path, or empty.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : "";
}

using Identity = std::pair<dev_t, ino_t>;

class Walker {
 public:
  Walker(std::string folder, bool deep) : folder_(std::move(folder)), deep_(deep) {}

  base::Result<Listing> Run() {
    auto entries = Entries(folder_);
    if (!entries) {
      if (base::ErrnoOf(entries.error()) == ENOENT) {
        return base::Fail(base::New("the folder isn't there anymore"));
      }
      return base::Fail(entries.error());
    }
    real_root_ = RealPath(folder_);
    Walk(folder_, "", *entries);
    return Finish();
  }

 private:
  // One entry that was listed, and what it stands for on disk.
  struct Listed {
    Identity id;
    bool link;
  };

  // Names decide what an entry is; only the files kept are asked for their facts.
  void Walk(const std::string& dir, const std::string& rel, const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
      if (stopped_) return;
      if (entry.name.starts_with('.')) continue;
      const std::string path = Join(dir, entry.name);
      const std::string rel_name = rel.empty() ? entry.name : rel + "/" + entry.name;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        auto st = base::Lstat(path);
        if (!st) continue;
        type = S_ISDIR(st->st_mode)   ? DT_DIR
               : S_ISLNK(st->st_mode) ? DT_LNK
               : S_ISREG(st->st_mode) ? DT_REG
                                      : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (!deep_) continue;
        if (auto below = Entries(path)) Walk(path, rel_name, *below);
        continue;
      }
      if (type == DT_REG || type == DT_LNK) Take(path, entry.name, rel_name, type == DT_LNK);
    }
  }

  // The facts of a file to be listed; for a link, those of its target, which must be a file
  // inside the scanned folder.
  bool Facts(const std::string& path, bool link, struct stat* st) const {
    auto found = link ? base::Stat(path) : base::Lstat(path);
    if (!found || !S_ISREG(found->st_mode)) return false;
    *st = *found;
    if (!link) return true;
    if (real_root_.empty()) return false;
    const std::string target = RealPath(path);
    return base::PathBelow(target, real_root_);
  }

  // A subtitle or lyrics file counts by its name alone; a link to one too, wherever it points,
  // since nothing is read through it.
  void Take(const std::string& path, const std::string& name, const std::string& rel_name,
            bool link) {
    const std::string ext = LowerExt(name);
    if (OneOf(kSubtitleExts, ext)) {
      std::string stem = Stem(path);
      std::string lang;
      const size_t at = base::ExtensionAt(stem);
      if (at != stem.size()) {
        const std::string_view suffix = std::string_view(stem).substr(at);
        if (suffix.size() >= 3 && suffix.size() <= 9 && suffix.find(' ') == std::string::npos) {
          lang = suffix.substr(1);
          stem.resize(at);
        }
      }
      languages_[stem].push_back(lang);
      return;
    }
    if (ext == kLyricsExt) {
      lyrics_.insert(Stem(path));
      return;
    }
    struct stat st;
    if (IsLeftover(name)) {
      if (!Facts(path, link, &st)) return;
      out_.Leftovers.push_back(
          {.Path = path, .Name = rel_name, .Size = st.st_size, .Modified = Millis(st)});
      leftovers_.push_back({{st.st_dev, st.st_ino}, link});
      return;
    }
    auto kind = media::KindOf(name);
    if (!kind) return;
    if (!Facts(path, link, &st)) return;
    // The limit counts what the listing will hold: a link to a file listed already, or listed
    // later under its own name, takes no place of its own.
    const Identity id{st.st_dev, st.st_ino};
    const bool counts =
        link ? !regular_ids_.contains(id) && !linked_ids_.contains(id) : !linked_ids_.contains(id);
    if (counts && counted_ >= kMaxFiles) {
      out_.More = true;
      stopped_ = true;
      return;
    }
    if (counts) counted_++;
    if (link) {
      if (!regular_ids_.contains(id)) linked_ids_.insert(id);
    } else {
      linked_ids_.erase(id);
      regular_ids_.insert(id);
    }
    out_.Files.push_back({.Path = path,
                          .Name = rel_name,
                          .Kind = *kind,
                          .Size = st.st_size,
                          .Modified = Millis(st)});
    files_.push_back({{st.st_dev, st.st_ino}, link});
  }

  // Drops links to files listed under another name: a file is listed once, under its own name
  // when the walk met it, else under the first link to it.
  template <class T>
  static void Dedupe(std::vector<T>& items, const std::vector<Listed>& listed) {
    std::set<Identity> regular;
    for (const Listed& l : listed) {
      if (!l.link) regular.insert(l.id);
    }
    std::set<Identity> linked;
    std::vector<T> kept;
    for (size_t i = 0; i < items.size(); ++i) {
      if (listed[i].link &&
          (regular.contains(listed[i].id) || !linked.insert(listed[i].id).second)) {
        continue;
      }
      kept.push_back(std::move(items[i]));
    }
    items = std::move(kept);
  }

  Listing Finish() {
    Dedupe(out_.Files, files_);
    Dedupe(out_.Leftovers, leftovers_);
    for (auto& f : out_.Files) {
      const std::string stem = Stem(f.Path);
      if (f.Kind == "video") {
        if (auto it = languages_.find(stem); it != languages_.end()) f.Subtitles = it->second;
      } else {
        f.Lyrics = lyrics_.contains(stem);
      }
    }
    detail::sortByName(out_.Files);
    std::stable_sort(out_.Leftovers.begin(), out_.Leftovers.end(),
                     [](const Leftover& a, const Leftover& b) {
                       return base::ToLower(a.Name) < base::ToLower(b.Name);
                     });
    out_.Folder = folder_;
    return std::move(out_);
  }

  const std::string folder_;
  const bool deep_;
  std::string real_root_;
  bool stopped_ = false;
  Listing out_;
  std::vector<Listed> files_, leftovers_;
  // For the file limit: the files listed under their own names, those listed only through links
  // so far, and how many entries the listing will keep.
  std::set<Identity> regular_ids_, linked_ids_;
  size_t counted_ = 0;
  std::map<std::string, std::vector<std::string>> languages_;
  std::set<std::string> lyrics_;
};

}  // namespace

namespace detail {

std::string rel(const std::string& folder, const std::string& path) {
  std::filesystem::path r = std::filesystem::path(path).lexically_normal().lexically_relative(
      std::filesystem::path(folder).lexically_normal());
  if (r.empty()) return std::filesystem::path(path).filename().string();
  return r.string();
}

void sortByName(std::vector<File>& files) {
  std::vector<std::pair<std::string, File>> keyed;
  keyed.reserve(files.size());
  for (File& f : files) keyed.emplace_back(base::ToLower(f.Name), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  files.clear();
  for (auto& [key, f] : keyed) files.push_back(std::move(f));
}

}  // namespace detail

base::Result<Listing> Scan(const std::string& folder, bool deep) {
  return Walker(folder, deep).Run();
}

namespace {

// The top-level folder a clean absolute path lies in ("/home" for "/home/ann/a.mp4"); the path
// itself for "/" or a relative path.
std::string TopFolder(const std::filesystem::path& path) {
  auto it = path.begin();
  if (it == path.end() || *it != "/" || ++it == path.end()) return path.string();
  return "/" + it->string();
}

}  // namespace

base::Result<Listing> Pick(const std::vector<std::string>& paths) {
  if (paths.empty()) return base::Fail(base::New("no files"));
  namespace fs = std::filesystem;
  // Picks are grouped by their top-level folder, and each group is scanned from its own common
  // folder: files from different top-level folders never make the whole disk the scan.
  struct Group {
    std::string top;
    std::string common;
  };
  std::vector<Group> groups;
  std::set<std::string> wanted;
  for (const std::string& p : paths) {
    const fs::path clean = fs::path(p).lexically_normal();
    wanted.insert(clean.string());
    const std::string top = TopFolder(clean);
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& each) { return each.top == top; });
    if (g == groups.end()) {
      groups.push_back({top, clean.parent_path().string()});
      continue;
    }
    while (!base::PathWithin(clean.string(), g->common) && g->common != g->top) {
      const std::string up = fs::path(g->common).parent_path().string();
      if (up == g->common || up.empty()) break;
      g->common = up;
    }
  }
  Listing picked{.Folder = groups.front().common};
  for (const Group& g : groups) {
    // A file right in "/" has "/" as its folder: only that folder's own files are looked at.
    auto scan = Scan(g.common, g.common != "/");
    if (!scan) return base::Fail(scan.error());
    for (File& f : scan->Files) {
      if (wanted.contains(f.Path)) picked.Files.push_back(std::move(f));
    }
    for (Leftover& l : scan->Leftovers) {
      if (wanted.contains(l.Path)) picked.Leftovers.push_back(std::move(l));
    }
  }
  if (picked.Files.empty() && picked.Leftovers.empty()) {
    return base::Fail(base::New("none of those files is a video or a song"));
  }
  return picked;
}

base::Result<std::string> QuickSum(const std::string& path) {
  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) return base::Fail(file.error());
  auto st = base::StatFd(file->get(), path);
  if (!st) return base::Fail(st.error());

  std::string data;
  const auto read_at = [&](int64_t offset, int64_t n) -> base::Error {
    const size_t start = data.size();
    data.resize(start + static_cast<size_t>(n));
    return base::ReadAllAt(file->get(), offset, data.data() + start, static_cast<size_t>(n), path);
  };
  const int64_t size = st->st_size;
  base::Error err = size <= kWholeMax ? read_at(0, size) : read_at(0, kEnd);
  if (!err && size > kWholeMax) err = read_at(size - kEnd, kEnd);
  if (err) return base::Fail(err);
  return base::SHA256Hex(data);
}

bool IsLeftover(std::string_view name) {
  const std::string lower = base::ToLower(name);
  return OneOf(kLeftoverExts, LowerExt(lower)) || lower.find(".part-frag") != std::string::npos;
}

bool IsFolder(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace zorv::library
