// The file-system questions the engine asks about the paths of its downloads. They run outside
// the engine's lock, since a sleeping disk may take long to answer; tests put in a slow layer.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"

namespace zorv::engine {

class Disk {
 public:
  virtual ~Disk() = default;
  // Whether anything, a dangling link included, is at path.
  virtual bool Exists(const std::string& path) = 0;
  // Whether path leads to something (links followed).
  virtual bool Reaches(const std::string& path) = 0;
  // Whether a and b name one file (links not followed); equal texts always do.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
  // Writes the file's data and its entry in its folder to disk, so that a finished download
  // outlives a power loss. The system's by default.
  virtual base::Error Sync(const std::string& path);
  // Writes only the file's entry in its folder to disk, for a file whose data was synced before
  // it took its name. The system's by default.
  virtual base::Error SyncEntry(const std::string& path);
  // Deletes the file or link at path; nothing there is no error. The system's by default.
  virtual base::Error Remove(const std::string& path);
};

// The system's file layer.
std::shared_ptr<Disk> SystemDisk();

}  // namespace zorv::engine
