/*
 * Maps a typed "~" path onto the home folder, and gathers the distinct lower-cased stems of the
 * files in a folder.
 */
#include "service/folders.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "platform/paths.hpp"

namespace zorv::service {

std::string ExpandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/") && !path.starts_with("~\\")) return std::string(path);
  std::string home = platform::HomeFolder();
  if (home.empty()) return std::string(path);
  // A lone "~" has no second character, and substr(2) on it would throw.
  std::string_view rest = path.size() > 1 ? path.substr(2) : std::string_view();
  std::string joined =
      (std::filesystem::path(home) / std::string(rest)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

namespace detail {

std::set<std::string> fileStems(const std::string& folder) {
  namespace fs = std::filesystem;
  std::set<std::string> stems;
  auto names = base::ListDir(folder);
  if (!names) return stems;
  for (std::string name : *names) {
    auto st = base::Stat((fs::path(folder) / name).string());
    // An entry that can't be statted still counts; just those known to be folders are left out.
    if (st && S_ISDIR(st->st_mode)) continue;
    // The last dot decides: "Film.tar.gz" gives "film.tar", while "Film.mp4.part" is skipped
    // whole.
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      std::string_view ext = std::string_view(name).substr(dot);
      if (ext == ".part" || ext == ".ytdl" || ext == ".tmp") continue;
      name.resize(dot);
    }
    stems.insert(base::AsciiLower(name));
  }
  return stems;
}

}  // namespace detail

}  // namespace zorv::service
