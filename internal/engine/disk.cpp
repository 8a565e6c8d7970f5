/*
 * Answers questions about paths and makes finished files durable through the base file calls.
 * Syncing and removing have defaults on Disk itself, so another layer must supply only the three
 * path questions.
 */
#include "engine/disk.hpp"

#include <fcntl.h>

#include <filesystem>

#include "base/file.hpp"
#include "engine/placing.hpp"

namespace zorv::engine {

base::Error Disk::Sync(const std::string& path) {
  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) return file.error();
  // The data goes first: if it can't be synced, the error returns before the folder entry is
  // touched.
  if (base::Error err = base::SyncData(file->get(), path)) return err;
  return SyncEntry(path);
}

base::Error Disk::SyncEntry(const std::string& path) {
  return base::SyncDir(std::filesystem::path(path).parent_path().string());
}

base::Error Disk::Remove(const std::string& path) { return base::RemoveIfExists(path); }

namespace {

class System : public Disk {
 public:
  bool Exists(const std::string& path) override { return base::Lstat(path).has_value(); }
  bool Reaches(const std::string& path) override { return base::Stat(path).has_value(); }
  bool SameFile(const std::string& a, const std::string& b) override {
    return detail::sameFile(a, b);
  }
};

}  // namespace

std::shared_ptr<Disk> SystemDisk() {
  static const std::shared_ptr<Disk> files = std::make_shared<System>();
  return files;
}

}  // namespace zorv::engine
