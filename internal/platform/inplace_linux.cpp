/*
 * Resolves a path to the real file behind a symbolic link, and carries one file's permission bits
 * and extended attributes over to another. KeepAttributes reads the mode first, then the list of
 * names, then one value per name, which it writes to the target at once. Both readers ask for the
 * size, fetch into a buffer of that size, and start over when the data outgrew it between the two
 * calls. Failing to read or set the mode or to list the names is reported; trouble with a single
 * attribute is not.
 */
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/oserror.hpp"
#include "platform/inplace.hpp"

namespace zorv::platform {

namespace {

// The names of the file's extended attributes; none on a file system without them.
base::Result<std::vector<std::string>> attributeNames(const std::string& path) {
  for (;;) {
    ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return base::Fail(base::PathError("listxattr", path, errno));
    }
    std::string list(static_cast<size_t>(size), '\0');
    // A second call with size 0 would only ask for the size again, so an empty list skips it.
    ssize_t got = size == 0 ? 0 : ::listxattr(path.c_str(), list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) return base::Fail(base::PathError("listxattr", path, errno));
    // The list may also have shrunk between the calls; without the cut the leftover zero bytes
    // would stay at its end.
    list.resize(static_cast<size_t>(got));
    std::vector<std::string> names;
    // Names come back to back, each ended by a NUL: in "user.a\0user.b\0" the first runs from 0 to
    // 6 and the next starts at 7.
    for (size_t at = 0; at < list.size();) {
      size_t end = list.find('\0', at);
      if (end == std::string::npos) end = list.size();
      if (end > at) names.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
}

base::Result<std::string> attributeValue(const std::string& path, const std::string& name) {
  for (;;) {
    ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return base::Fail(base::PathError("getxattr", path, errno));
    // Values are raw bytes that may hold NULs, so the length travels with the string.
    std::string value(static_cast<size_t>(size), '\0');
    ssize_t got =
        size == 0 ? 0 : ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return base::Fail(base::PathError("getxattr", path, errno));
    value.resize(static_cast<size_t>(got));
    return value;
  }
}

}  // namespace

// Looks at the path itself, not at what it points to: anything but a link comes back unchanged,
// even when a folder above it is a link. A dangling link fails in realpath.
base::Result<std::string> RealFile(const std::string& path) {
  auto info = base::Lstat(path);
  if (!info) return base::Fail(info.error());
  if (!S_ISLNK(info->st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return base::Fail(base::PathError("realpath", path, errno));
  std::string out(real);
  // With a null buffer realpath allocates the result, which the caller must free; it is copied
  // first.
  std::free(real);
  return out;
}

base::Error KeepAttributes(const std::string& from, const std::string& to) {
  auto info = base::Stat(from);
  if (!info) return info.error();
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  if (base::Error err = base::Chmod(to, info->st_mode & 07777)) return err;
  auto names = attributeNames(from);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    auto value = attributeValue(from, name);
    if (!value) continue;  // gone meanwhile, or not readable by us: nothing to carry
    // A name space this user may not write (security.*, trusted.*) or a file system without
    // attributes refuses; the file is still the same song.
    (void)::setxattr(to.c_str(), name.c_str(), value->data(), value->size(), 0);
  }
  return {};
}

}  // namespace zorv::platform
