#include "extension/extension.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/oserror.hpp"
#include "base/trim.hpp"
#include "extension/embedded.hpp"

namespace zorv::extension {

namespace {

constexpr std::string_view kKeyPlaceholder = "__KEY__";

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes dir and its missing parents (mode 0755).
base::Error MakeDirs(const std::string& dir) {
  if (IsDir(dir)) return {};
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MakeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && IsDir(dir))) {
    return base::PathError("mkdir", dir, errno);
  }
  return {};
}

struct Listed {
  std::string name;
  bool dir = false;
};

base::Result<std::vector<Listed>> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(base::PathError("open", dir, errno));
  std::vector<Listed> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({name, IsDir(dir + "/" + name)});
  }
  int code = errno;
  ::closedir(d);
  if (code != 0) return std::unexpected(base::PathError("readdirent", dir, code));
  return out;
}

// The file's bytes, or nothing when it can't be read.
std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Writes data over path (mode 0644) through a temporary file beside it, so a browser reading the
// folder meanwhile sees the old file or the new one, never half of one.
base::Error WriteReplacing(const std::string& path, std::string_view data) {
  std::string temporary = path + ".zorv-tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::PathError("open", temporary, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return base::PathError("write", temporary, code);
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return base::PathError("close", temporary, code);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return base::LinkError("rename", temporary, path, code);
  }
  return {};
}

}  // namespace

namespace detail {

base::Result<std::string> read(std::string_view path) {
  for (const auto& f : Embedded()) {
    if (f.Path == path) return std::string(f.Bytes);
  }
  return std::unexpected(base::PathError("open", path, ENOENT));
}

base::Result<std::map<std::string, std::string>> scripts() {
  constexpr std::string_view kFolder = "build/";
  std::map<std::string, std::string> out;
  for (const auto& f : Embedded()) {
    if (!f.Path.starts_with(kFolder)) continue;
    std::string_view name = f.Path.substr(kFolder.size());
    // Deeper paths are inside sub-folders, which are not taken.
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    if (name.starts_with(".") || name == "build.txt") continue;
    out.emplace(name, f.Bytes);
  }
  return out;
}

}  // namespace detail

std::string Build() {
  auto stamp = detail::read("build/build.txt");
  return stamp ? std::string(base::TrimSpace(*stamp)) : "";
}

base::Result<std::map<std::string, std::string>> Chromium() {
  auto files = detail::scripts();
  if (!files) return files;
  auto manifest = detail::read("manifests/chromium.json");
  if (!manifest) return std::unexpected(manifest.error());
  auto key = detail::read("manifests/chromium.key.txt");
  if (!key) return std::unexpected(key.error());
  std::string_view trimmed = base::TrimSpace(*key);
  std::string filled;
  std::string_view rest = *manifest;
  for (size_t at; (at = rest.find(kKeyPlaceholder)) != std::string_view::npos;) {
    filled.append(rest.substr(0, at));
    filled.append(trimmed);
    rest.remove_prefix(at + kKeyPlaceholder.size());
  }
  filled.append(rest);
  (*files)["manifest.json"] = std::move(filled);
  return files;
}

Installed Install(const std::string& folder) {
  auto files = Chromium();
  if (!files) return {false, files.error()};
  if (base::Error err = MakeDirs(folder)) return {false, err};
  auto listed = List(folder);
  if (!listed) return {false, listed.error()};

  Installed result;
  std::vector<base::Error> failures;
  for (const auto& entry : *listed) {
    if (entry.dir || entry.name.starts_with(".") || files->contains(entry.name)) continue;
    result.Changed = true;
    std::string path = folder + "/" + entry.name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(base::PathError("remove", path, errno));
    }
  }
  for (const auto& [name, bytes] : *files) {
    std::string path = folder + "/" + name;
    auto now = ReadFile(path);
    if (now && *now == bytes) continue;
    result.Changed = true;
    if (base::Error err = WriteReplacing(path, bytes)) failures.push_back(err);
  }
  result.Err = base::Join(failures);
  return result;
}

}  // namespace zorv::extension
