#include "engine/file_layer.hpp"

#include <sys/stat.h>

#include "engine/moving.hpp"

namespace zorv::engine {

namespace {

class System : public FileLayer {
 public:
  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  bool Reaches(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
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
