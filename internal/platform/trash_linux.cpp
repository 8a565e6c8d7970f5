/*
 * Hands a path to GIO's trash call and turns the outcome into the program's own errors.
 */
#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "base/oserror.hpp"
#include "platform/facilities.hpp"
#include "platform/trash.hpp"

namespace zorv::platform {

base::Error Trash(const std::string& path) {
  std::string abs = detail::absolute(path);
  struct stat st {};
  // lstat looks at a symlink itself, so one whose target is gone still passes.
  if (::lstat(abs.c_str(), &st) != 0) {
    return base::PathError("lstat", abs, errno);
  }
  GFile* file = g_file_new_for_path(abs.c_str());
  GError* error = nullptr;
  gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (!moved) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    if (cancelled) return ErrTrashStopped;
    return base::Errorf("couldn't move it to the Trash: %s", reason);
  }
  // A reported success isn't enough: the path must also be gone.
  if (::lstat(abs.c_str(), &st) == 0) return ErrTrashLeftIt;
  return {};
}

}  // namespace zorv::platform
