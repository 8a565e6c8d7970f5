// Opening things for the user (a file in its default program, a file shown in its folder) and
// opening a file for reading while other programs may still write, rename or delete it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/file.hpp"

namespace zorv::platform {

// Opens a file in its default program, or a folder in the file manager (xdg-open). The path is
// made absolute first, so that it is never read as an address or an option.
base::Error Open(const std::string& path);

// Shows the file selected in a file manager window on its folder: the desktop's file manager over
// D-Bus (org.freedesktop.FileManager1) when the session bus has one, else the folder through
// xdg-open.
base::Error Reveal(const std::string& path);

// A file open for reading only. Other programs, and this one's writers, may go on writing,
// renaming or deleting it meanwhile.
class SharedFile {
 public:
  SharedFile() = default;
  // Takes fd, opened at path (which its errors name).
  SharedFile(base::ScopedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  // Reads up to buf.size() bytes at offset; 0 at the end of the file.
  base::Result<size_t> ReadAt(std::span<char> buf, uint64_t offset) const;
  // The file's size now.
  base::Result<uint64_t> Size() const;
  void Close();

 private:
  base::ScopedFd fd_;
  std::string path_;
};

// Opens an existing file for reading as a SharedFile. The error names the operation "open", the
// path and the system's reason.
base::Result<SharedFile> OpenShared(const std::string& path);

}  // namespace zorv::platform
