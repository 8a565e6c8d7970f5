#include "base/path.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace zorv::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean.empty() ? "." : clean;
}

namespace {

// The elements of a cleaned path, its leading "/" left out.
std::vector<std::string_view> elements(std::string_view clean) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string_view::npos) end = clean.size();
    std::string_view part = clean.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

bool PathWithin(std::string_view path, std::string_view folder) {
  if (path.empty() || folder.empty()) return false;
  const std::string p = CleanPath(path);
  const std::string f = CleanPath(folder);
  if (p.starts_with('/') != f.starts_with('/')) return false;
  const auto pe = elements(p);
  const auto fe = elements(f);
  if (pe.size() < fe.size() || !std::equal(fe.begin(), fe.end(), pe.begin())) return false;
  // Only a folder of nothing but ".." (a relative path's way up) can be followed by one more.
  return pe.size() == fe.size() || pe[fe.size()] != "..";
}

bool PathBelow(std::string_view path, std::string_view folder) {
  return PathWithin(path, folder) && CleanPath(path) != CleanPath(folder);
}

}  // namespace zorv::base
