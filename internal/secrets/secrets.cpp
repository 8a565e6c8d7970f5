#include "secrets/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"

namespace zorv::secrets {

namespace {

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("write: %s", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes dir and any missing parents, each owner-only.
base::Error MakeFolders(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MakeFolders(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("mkdir %s: %s", dir, std::strerror(errno));
  }
  return {};
}

// The file's bytes; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(base::Errorf("open %s: %s", path, std::strerror(errno)));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Errorf("read %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::unique_ptr<Store> Store::New(std::string dir) {
  return std::make_unique<Store>(std::move(dir), SystemBackend(), base::Logger::Default());
}

Store::Store(std::string dir, std::shared_ptr<Backend> backend, base::Logger log)
    : dir_(std::move(dir)), backend_(std::move(backend)), log_(std::move(log)) {}

bool Store::useFiles() {
  std::lock_guard lock(mu_);
  return fallback_;
}

void Store::fallBack(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (fallback_) return;
  fallback_ = true;
  log_.Warn("no credential store; keeping Zorv Cloud's keys in files only you can read",
            {{"err", err}});
}

base::Result<std::string> Store::path(const std::string& name) const {
  // Names are the callers' own; one that could leave the folder is refused all the same.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("bad secret name %q", name));
  }
  return dir_ + "/" + name;
}

base::Error Store::writeCredential(const std::string& name, std::string_view secret) {
  if (secret.size() > kMaxSecret) return ErrTooLong;
  return backend_->Write(name, secret);
}

base::Result<std::optional<std::string>> Store::Get(const std::string& name) {
  auto file = path(name);
  if (!file) return base::Fail(file.error());
  if (!useFiles()) {
    auto credential = backend_->Read(name);
    if (credential && *credential) return credential;
    if (!credential) fallBack(credential.error());
  }
  auto data = ReadIfExists(*file);
  if (!data || !*data) return data;
  if (!useFiles() && !writeCredential(name, **data)) ::unlink(file->c_str());
  return data;
}

base::Error Store::Set(const std::string& name, std::string_view secret) {
  auto file = path(name);
  if (!file) return file.error();
  if (!useFiles()) {
    base::Error err = writeCredential(name, secret);
    if (!err) {
      ::unlink(file->c_str());
      return {};
    }
    fallBack(err);
  }
  return WritePrivate(*file, secret);
}

base::Error Store::Delete(const std::string& name) {
  auto file = path(name);
  if (!file) return file.error();
  if (!useFiles()) {
    base::Error err = backend_->Delete(name);
    if (err && !base::Is(err, ErrNotFound)) fallBack(err);
  }
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove %s: %s", *file, std::strerror(errno));
  }
  return {};
}

base::Error WritePrivate(const std::string& path, std::string_view data) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  if (base::Error err = MakeFolders(dir)) return err;
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::Errorf("creating a file beside %s: %s", path, std::strerror(errno));
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::Errorf("chmod %s: %s", temp, std::strerror(errno));
  if (!err) err = WriteAll(fd, data);
  if (!err && ::fsync(fd) != 0) err = base::Errorf("sync %s: %s", temp, std::strerror(errno));
  if (::close(fd) != 0 && !err) err = base::Errorf("close %s: %s", temp, std::strerror(errno));
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = base::Errorf("rename %s %s: %s", temp, path, std::strerror(errno));
  }
  if (err) ::unlink(temp.c_str());
  return err;
}

}  // namespace zorv::secrets
