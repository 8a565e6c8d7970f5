/*
 * Implements the default disk access of a FileLayer on top of base's file helpers. Sync flushes a
 * file's data first and its folder entry second, and SystemFiles hands every caller the same
 * shared instance.
 */
#include "engine/file_layer.hpp"

#include <fcntl.h>

#include <filesystem>

#include "base/file.hpp"
#include "engine/moving.hpp"

namespace zorv::engine {

base::Error FileLayer::Sync(const std::string& path) {
  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) return file.error();
  if (base::Error err = base::SyncData(file->get(), path)) return err;
  return base::SyncDir(std::filesystem::path(path).parent_path().string());
}

base::Error FileLayer::Remove(const std::string& path) { return base::RemoveIfExists(path); }

namespace {

class System : public FileLayer {
 public:
  // Lstat doesn't follow links, so a dangling link exists here but doesn't pass Reaches.
  bool Exists(const std::string& path) override { return base::Lstat(path).has_value(); }
  bool Reaches(const std::string& path) override { return base::Stat(path).has_value(); }
  bool SameFile(const std::string& a, const std::string& b) override {
    return detail::sameFile(a, b);
  }
};

}  // namespace

std::shared_ptr<FileLayer> SystemFiles() {
  static const std::shared_ptr<FileLayer> files = std::make_shared<System>();
  return files;
}

}  // namespace zorv::engine
