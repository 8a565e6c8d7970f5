// Choosing and browsing folders: the places worth starting from, one folder's sub-folders as
// another computer sees them, and the check of a folder picked here for a new link.

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "base/unicode.hpp"
#include "devsync/folder_picker.hpp"
#include "devsync/syncer.hpp"
#include "platform/paths.hpp"

namespace zorv::devsync {

FolderPicker Syncer::Picker() { return FolderPicker(*this); }

namespace {

constexpr size_t kMaxFolders = 1000;
// Folders tests this between reads, so the text held can pass 8 << 20 = 8388608 bytes by up to one
// buffer before it is refused.
constexpr size_t kMaxFolderList = 8 << 20;

std::string lastOf(const std::string& path) { return path == "/" ? "/" : lastElement(path); }

// "/home/ann" gives "/home", and "/home" gives "/". The root gives itself, which listFolders takes
// as having no parent.
std::string parentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lower(std::string_view s) { return base::ToLower(s); }

// The folders of the XDG user dirs file, by key ("XDG_DESKTOP_DIR" and so on), with $HOME
// replaced.
std::map<std::string, std::string> userDirs(const std::string& home) {
  std::map<std::string, std::string> dirs;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset and an empty XDG_CONFIG_HOME both mean .config under home. When the file can't be
  // opened the loop below doesn't run, the map stays empty and places falls back on plain names
  // under home.
  const std::string file =
      (config && *config ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // With home "/home/ann", "$HOME/Music" loses its first five characters and becomes
    // "/home/ann/Music".
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    // A value that still isn't a full path is dropped, so places finds no such key and uses its
    // fallback.
    if (!value.starts_with("/")) continue;
    dirs[line.substr(0, eq)] = base::CleanPath(value);
  }
  return dirs;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string unescapeMount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Three octal digits must follow the backslash, else it is kept as it stands. "\040" is 4 * 8
    // = 32, a space; i skips the digits here and the loop's own step passes the last of the four
    // characters.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.size() == 3 &&
          std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The mount points of block-device file systems, in the order of /proc/self/mountinfo.
std::vector<std::string> blockMounts() {
  std::vector<std::string> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    // The optional fields before "-" vary in number, so the type and the source are found by
    // counting from the dash, while the mount point is the fifth field from the start.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 2 >= f.end()) continue;
    if (!(dash + 2)->starts_with("/dev/")) continue;
    mounts.push_back(unescapeMount(f[4]));
  }
  return mounts;
}

}  // namespace

// True for the root, the home folder and a mount point. An empty home matches nothing, and a
// failed mountPoint lookup counts as no mount point.
bool whole(const std::string& path, const std::string& home) {
  const std::string clean = base::CleanPath(path);
  if (clean == "/") return true;
  if (!home.empty() && clean == base::CleanPath(home)) return true;
  auto mount = detail::mountPoint(clean);
  return mount && *mount;
}

bool isDir(const std::string& folder, const std::string& name) {
  return isFolder(folder + "/" + name);  // stat follows a symbolic link
}

bool inside(const std::string& path, const std::string& folder) {
  return base::PathWithinOnDisk(path, folder);
}

// Compares whole parts in lower case, taking both slashes as separators and resolving "." and
// "..". "C:\Users\Ann\..\Bob" becomes c:, users, bob and so is inside "c:/users", while
// "C:\Foobar" is not inside "C:\Foo". A folder without parts holds every path.
bool insideWindows(std::string_view path, std::string_view folder) {
  auto parts = [](std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
      if (c == '\\' || c == '/') {
        if (cur == "..") {
          if (!out.empty()) out.pop_back();
        } else if (!cur.empty() && cur != ".") {
          out.push_back(lower(cur));
        }
        cur.clear();
      } else {
        cur += c;
      }
    }
    // The last part has no separator after it, so it is settled here by the same rules as in the
    // loop.
    if (cur == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!cur.empty() && cur != ".") {
      out.push_back(lower(cur));
    }
    return out;
  };
  const auto p = parts(path);
  const auto f = parts(folder);
  // Needed before std::equal, which reads as many parts of p as f has.
  if (f.size() > p.size()) return false;
  return std::equal(f.begin(), f.end(), p.begin());
}

// The last message is what remains when the first two tests fail, so the two folders must already
// be known to overlap.
base::Error alreadySynced(const std::string& folder, const std::string& other,
                          const std::string& device_name) {
  if (folder == other) return base::Errorf("%s already syncs with %s", folder, device_name);
  if (inside(folder, other))
    return base::Errorf("%s is in %s, which already syncs with %s", folder, other, device_name);
  return base::Errorf("%s holds %s, which already syncs with %s", folder, other, device_name);
}

std::string Syncer::home() {
  // The configured home is returned as given, without cleaning, which is why whole cleans its home
  // argument again.
  if (cfg_.Home) return cfg_.Home();
  const std::string h = platform::HomeFolder();
  return h.empty() ? "" : base::CleanPath(h);
}

std::vector<std::string> Syncer::linkDirs() {
  // Held only while copying. A link added or removed afterwards doesn't show in the copy a caller
  // is working through.
  std::lock_guard lock(mu_);
  std::vector<std::string> dirs;
  dirs.reserve(saved_.links.size());
  for (const devsync::Link& l : saved_.links) dirs.push_back(l.Dir);
  return dirs;
}

// Both look at the disk (inside compares devices and inodes), so on a copy of the folders.
bool FolderPicker::synced(const std::string& path) {
  const std::vector<std::string> dirs = s_.linkDirs();
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const std::string& dir) { return inside(path, dir); });
}

bool FolderPicker::holds(const std::string& path) {
  const std::vector<std::string> dirs = s_.linkDirs();
  // The arguments of inside are the other way round from synced. The folder itself is left out, as
  // synced already answers for it; that test compares text, so path should be cleaned first.
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const std::string& dir) { return dir != path && inside(dir, path); });
}

std::vector<Folder> FolderPicker::places() {
  // A configured list replaces everything below, the inbox and the drives included.
  if (s_.cfg_.Places) return s_.cfg_.Places();
  std::vector<Folder> out;
  auto add = [&](const std::string& name, const std::string& path) {
    if (path.empty() || !isFolder(path)) return;
    // The first name given to a path stays. When the user dirs file sets XDG_DESKTOP_DIR to
    // "$HOME/", cleaning makes it the home folder, which is listed as Home already and isn't added
    // again as Desktop.
    for (const Folder& f : out)
      if (f.Path == path) return;
    out.push_back(Folder{name, path, synced(path)});
  };
  if (s_.cfg_.Inbox) {
    const std::string inbox = s_.cfg_.Inbox();
    if (!inbox.empty()) add(lastOf(base::CleanPath(inbox)), base::CleanPath(inbox));
  }
  const std::string h = s_.home();
  if (!h.empty()) {
    add("Home", h);
    const auto dirs = userDirs(h);
    static const std::pair<const char*, const char*> kNamed[] = {
        {"Desktop", "XDG_DESKTOP_DIR"},    {"Documents", "XDG_DOCUMENTS_DIR"},
        {"Downloads", "XDG_DOWNLOAD_DIR"}, {"Music", "XDG_MUSIC_DIR"},
        {"Pictures", "XDG_PICTURES_DIR"},  {"Videos", "XDG_VIDEOS_DIR"}};
    for (const auto& [name, key] : kNamed) {
      auto it = dirs.find(key);
      add(name, it != dirs.end() ? it->second : h + "/" + name);
    }
  }
  add("/", "/");
  // The root file system's own mount is among these too, and add drops it because "/" is already
  // listed.
  for (const std::string& m : blockMounts()) add(lastOf(m), m);
  return out;
}

base::Result<FolderList> FolderPicker::listFolders(const std::string& path) {
  FolderList list;
  list.Sep = "/";
  if (s_.cfg_.Inbox) list.Inbox = s_.cfg_.Inbox();
  list.Places = places();
  // Places and inbox are filled in before this, so an empty path is answered with them alone and
  // no folder is opened.
  if (path.empty()) return list;
  if (!path.starts_with("/")) return base::Fail(base::New("not a folder there"));
  const std::string clean = base::CleanPath(path);
  DIR* dir = ::opendir(clean.c_str());
  if (!dir) return base::Fail(base::New("that folder can't be read there"));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  list.Path = clean;
  if (const std::string parent = parentFolder(clean); parent != clean) list.Parent = parent;
  // Counts every entry, files and hidden ones too: a folder holding just one file is not Empty,
  // though Folders stays without entries.
  list.Empty = names.empty();
  list.Synced = synced(clean);
  list.Whole = whole(clean, s_.home());
  list.Holds = holds(clean);
  for (const std::string& name : names) {
    // isDir comes last because it has to ask the disk about each name that reaches it.
    if (name.starts_with(".") || Ignored(name) || !isDir(clean, name)) continue;
    // Without the case for the root, "etc" would get the path "//etc".
    const std::string full = clean == "/" ? "/" + name : clean + "/" + name;
    list.Folders.push_back(Folder{name, full, synced(full)});
    // The cut falls in the byte order of the first sort, not in the order shown: of more than
    // kMaxFolders names, those starting with lower-case letters go before those with capitals do.
    if (list.Folders.size() >= kMaxFolders) break;
  }
  // Stable, so names that differ only in case keep their byte order, "Docs" before "docs".
  std::stable_sort(list.Folders.begin(), list.Folders.end(),
                   [](const Folder& a, const Folder& b) { return lower(a.Name) < lower(b.Name); });
  return list;
}

base::Result<FolderList> FolderPicker::Folders(const base::Context& ctx, const std::string& device,
                                               const std::string& path) {
  auto answer = s_.cfg_.Transport->Ask(ctx, device, Request{.Op = "folders", .Path = path});
  if (!answer) return base::Fail(answer.error());
  if (!answer->response.OK) return base::Fail(base::New(answer->response.Error));
  std::string text;
  base::Error err;
  char buf[1 << 15];
  // Going on until the text is longer than the limit, not just as long, is what lets the check
  // below tell a list of exactly the limit from a longer one.
  while (text.size() <= kMaxFolderList) {
    auto n = answer->body->Read(buf, sizeof buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  // Closed before the outcome is looked at, so a read error, a list that is too long and a good
  // one all pass through here.
  answer->body->Close();
  if (err) return base::Fail(err);
  if (text.size() > kMaxFolderList)
    return base::Fail(
        base::Errorf("%w: %w", ErrPeerUnreachable, base::New("the list is too long")));
  FolderList list;
  if (base::Error perr = base::json::Unmarshal(text, &list))
    return base::Fail(base::Errorf("%w: %w", ErrPeerUnreachable, perr));
  return list;
}

// The checks run on the cleaned path, so "/home/ann/x/.." is judged as "/home/ann" and refused
// when that is the home folder.
base::Result<std::string> FolderPicker::chosen(const std::string& path) {
  if (!path.starts_with("/")) return base::Fail(base::New("not a full path"));
  const std::string clean = base::CleanPath(path);
  if (whole(clean, s_.home())) return base::Fail(base::New("a whole home folder or drive"));
  std::string part;
  std::istringstream parts(clean);
  // Each part is tested, not just the last, so a folder deep within an ignored one is refused as
  // well. The leading "/" yields an empty part, which is skipped.
  while (std::getline(parts, part, '/'))
    if (!part.empty() && Ignored(part)) return base::Fail(base::New("a hidden or system folder"));
  // Overlap is refused both ways: with "/a/b" synced, "/a/b/c" fails on synced and "/a" on holds.
  if (synced(clean) || holds(clean))
    return base::Fail(base::New("already synced, or holds a synced folder"));
  // The folder itself is made only when the user allows the link here.
  return clean;
}

}  // namespace zorv::devsync
