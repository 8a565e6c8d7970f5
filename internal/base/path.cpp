#include "base/path.hpp"

#include <filesystem>

namespace zorv::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace zorv::base
