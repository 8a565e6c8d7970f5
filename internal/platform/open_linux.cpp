#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.hpp"
#include "platform/facilities.hpp"
#include "platform/open.hpp"
#include "platform/process.hpp"
#include "platform/session_bus_linux.hpp"

namespace zorv::platform {

namespace {

constexpr int kFileManagerTimeoutMs = 5000;

// Asks the desktop's file manager to show the file selected; false when there is none to ask.
bool ShowItem(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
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
  std::string file = std::filesystem::path(detail::absolute(path)).lexically_normal().string();
  if (ShowItem(file)) return {};
  std::string folder = std::filesystem::path(file).parent_path().string();
  return detail::launch("xdg-open", {folder.empty() ? "/" : folder});
}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void SharedFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<size_t> SharedFile::ReadAt(std::span<char> buf, uint64_t offset) const {
  ssize_t n;
  while ((n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset))) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) return base::Fail(base::Errorf("read: %s", std::strerror(errno)));
  return static_cast<size_t>(n);
}

base::Result<uint64_t> SharedFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(base::Errorf("stat: %s", std::strerror(errno)));
  return static_cast<uint64_t>(st.st_size);
}

base::Result<SharedFile> OpenShared(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("open %s: %s", path, std::strerror(EINVAL)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open %s: %s", path, std::strerror(errno)));
  SharedFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("open %s: %s", path, std::strerror(EISDIR)));
  }
  return file;
}

}  // namespace zorv::platform
