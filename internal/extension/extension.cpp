/*
 * Assembles the browser extension from the embedded files and keeps a folder on disk equal to it.
 * Chromium gathers the top-level build files and adds a manifest with the key filled in; Install
 * compares that set with the folder, removes stray files and rewrites those that differ.
 * Everything is assembled in memory before the folder is touched, so a missing embedded file
 * leaves the disk as it was.
 */
#include "extension/extension.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/oserror.hpp"
#include "base/trim.hpp"
#include "extension/embedded.hpp"

namespace zorv::extension {

namespace {

constexpr std::string_view kKeyPlaceholder = "__KEY__";

bool IsDir(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

// Makes dir and its missing parents (mode 0755).
base::Error MakeDirs(const std::string& dir) { return base::MakeDirs(dir, 0755); }

struct Listed {
  std::string name;
  bool dir = false;
};

base::Result<std::vector<Listed>> List(const std::string& dir) {
  auto names = base::ListDir(dir);
  if (!names) return base::Fail(names.error());
  std::vector<Listed> out;
  for (std::string& name : *names) {
    // Worked out before the name is moved into the result, since it is needed for the path.
    bool dir_below = IsDir(dir + "/" + name);
    out.push_back({std::move(name), dir_below});
  }
  return out;
}

// The file's bytes, or nothing when it can't be read.
std::optional<std::string> ReadFile(const std::string& path) {
  // A symbolic link at path fails to open and so counts as unreadable, which makes Install write
  // the file anew instead of comparing with the link's target.
  auto file = base::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return std::nullopt;
  auto st = base::StatFd(file->get(), path);
  if (!st) return std::nullopt;
  std::string data(static_cast<size_t>(st->st_size), '\0');
  if (base::ReadAllAt(file->get(), 0, data.data(), data.size(), path)) return std::nullopt;
  return data;
}

// Writes data over path (mode 0644) through a temporary file beside it, so a browser reading the
// folder meanwhile sees the old file or the new one, never half of one.
base::Error WriteReplacing(const std::string& path, std::string_view data) {
  return base::AtomicWrite(
      path, data, base::AtomicOptions{.mode = 0644, .exact_mode = true, .make_folders = false});
}

}  // namespace

namespace detail {

base::Result<std::string> read(std::string_view path) {
  for (const auto& f : Embedded()) {
    if (f.Path == path) return std::string(f.Bytes);
  }
  // Reported as the file system would report a missing file, although only the table was searched.
  return std::unexpected(base::PathError("open", path, ENOENT));
}

// Keys are names without the folder: "build/background.js" becomes "background.js", while
// "build/sub/a.js" is left out.
base::Result<std::map<std::string, std::string>> scripts() {
  constexpr std::string_view kFolder = "build/";
  std::map<std::string, std::string> out;
  for (const auto& f : Embedded()) {
    if (!f.Path.starts_with(kFolder)) continue;
    std::string_view name = f.Path.substr(kFolder.size());
    // Deeper paths are inside sub-folders, which are not taken.
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    // The stamp is read by Build and is not part of the installed set, so Install removes a
    // build.txt it finds in the folder.
    if (name.starts_with(".") || name == "build.txt") continue;
    out.emplace(name, f.Bytes);
  }
  return out;
}

}  // namespace detail

// An empty result can mean either a missing stamp or a blank one.
std::string Build() {
  auto stamp = detail::read("build/build.txt");
  return stamp ? std::string(base::TrimSpace(*stamp)) : "";
}

base::Result<std::map<std::string, std::string>> Chromium() {
  auto files = detail::scripts();
  if (!files) return files;
  auto manifest = detail::read("manifests/chromium.json");
  if (!manifest) return std::unexpected(manifest.error());
  auto key = detail::read("manifests/chromium.key.txt");
  if (!key) return std::unexpected(key.error());
  // A line break at the end of the key file would otherwise land inside the manifest's JSON
  // string.
  std::string_view trimmed = base::TrimSpace(*key);
  std::string filled;
  std::string_view rest = *manifest;
  // Replaces every placeholder: with the key abc, "key": "__KEY__" becomes "key": "abc". The
  // search goes on behind each placeholder in the manifest, so inserted text is never searched
  // again.
  for (size_t at; (at = rest.find(kKeyPlaceholder)) != std::string_view::npos;) {
    filled.append(rest.substr(0, at));
    filled.append(trimmed);
    rest.remove_prefix(at + kKeyPlaceholder.size());
  }
  filled.append(rest);
  (*files)["manifest.json"] = std::move(filled);
  return files;
}

Installed Install(const std::string& folder) {
  auto files = Chromium();
  if (!files) return {false, files.error()};
  if (base::Error err = MakeDirs(folder)) return {false, err};
  auto listed = List(folder);
  if (!listed) return {false, listed.error()};

  Installed result;
  std::vector<base::Error> failures;
  for (const auto& entry : *listed) {
    // Folders and dot files are left alone, so what a browser or user keeps there under such names
    // survives.
    if (entry.dir || entry.name.starts_with(".") || files->contains(entry.name)) continue;
    // Set before the attempt, here and below, so Changed can be true even when the removal or
    // write failed.
    result.Changed = true;
    std::string path = folder + "/" + entry.name;
    if (base::Error err = base::RemoveIfExists(path)) failures.push_back(err);
  }
  for (const auto& [name, bytes] : *files) {
    std::string path = folder + "/" + name;
    auto now = ReadFile(path);
    // Equal files are not rewritten, so installing again over an up-to-date folder reports no
    // change.
    if (now && *now == bytes) continue;
    result.Changed = true;
    // One failure doesn't stop the rest: as many files as possible are brought up to date and the
    // errors are returned together.
    if (base::Error err = WriteReplacing(path, bytes)) failures.push_back(err);
  }
  result.Err = base::Join(failures);
  return result;
}

}  // namespace zorv::extension
