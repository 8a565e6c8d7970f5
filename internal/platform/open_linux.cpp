/*
 * Hands paths to the desktop and reads files by offset. Reveal asks the file manager over the
 * session bus first and launches xdg-open on the parent folder only when no reply comes back; Open
 * goes straight to xdg-open. OpenShared checks the path, opens it and passes the descriptor to a
 * SharedFile, which keeps the path for its error messages.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.hpp"
#include "base/oserror.hpp"
#include "platform/facilities.hpp"
#include "platform/open.hpp"
#include "platform/process.hpp"
#include "platform/session_bus_linux.hpp"

namespace zorv::platform {

namespace {

// Reveal gets to its fallback only after the bus call has ended, so this bounds how long it waits
// for a reply.
constexpr int kFileManagerTimeoutMs = 5000;

// Asks the desktop's file manager to show the file selected; false when there is none to ask.
bool ShowItem(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  // "(ass)" reads as an array of strings, taken from the builder, followed by one string, the
  // startup id.
  auto reply = detail::callSessionBus(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
      G_VARIANT_TYPE("()"), kFileManagerTimeoutMs);
  return reply.has_value();
}

}  // namespace

base::Error Open(const std::string& path) {
  return detail::launch("xdg-open", {detail::absolute(path)});
}

base::Error Reveal(const std::string& path) {
  // Normalised before the parent is taken, so "/d/sub/../sub/v.mp4" gives "/d/sub". This works on
  // the text alone and follows no links.
  std::string file = std::filesystem::path(detail::absolute(path)).lexically_normal().string();
  if (ShowItem(file)) return {};
  std::string folder = std::filesystem::path(file).parent_path().string();
  return detail::launch("xdg-open", {folder.empty() ? "/" : folder});
}

void SharedFile::Close() { fd_.reset(); }

// pread leaves the descriptor's own position alone, so reads at different offsets don't disturb
// each other. A call interrupted by a signal is repeated; a short read is returned as it is.
base::Result<size_t> SharedFile::ReadAt(std::span<char> buf, uint64_t offset) const {
  ssize_t n;
  while ((n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset))) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) return base::Fail(base::PathError("read", path_, errno));
  return static_cast<size_t>(n);
}

base::Result<uint64_t> SharedFile::Size() const {
  auto st = base::StatFd(fd_.get(), path_);
  if (!st) return base::Fail(st.error());
  return static_cast<uint64_t>(st->st_size);
}

base::Result<SharedFile> OpenShared(const std::string& path) {
  // The system call would stop at the NUL and open "a" when given "a\0b".
  if (path.find('\0') != std::string::npos) {
    return base::Fail(base::PathError("open", path, EINVAL));
  }
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  // Opening a folder read-only succeeds on Linux, and only a later read would fail, so folders are
  // turned away here.
  if (auto st = base::StatFd(fd->get(), path); st && S_ISDIR(st->st_mode)) {
    return base::Fail(base::PathError("open", path, EISDIR));
  }
  return SharedFile(std::move(*fd), path);
}

}  // namespace zorv::platform
