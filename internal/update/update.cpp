/*
 * Fetches an installer, proves its SHA-256 and hands it to the platform's install step. Download
 * passes a shared client to detail::download, which takes the file name from the address, clears
 * the folder of other entries and streams the body into a partial file while hashing it; the file
 * gets its final name once size and digest agree. Install hashes the file again just before the
 * start, since it may have changed on disk in between.
 */
#include "update/update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/oserror.hpp"
#include "web/url.hpp"

namespace zorv::update {

namespace {

constexpr auto kDownloadTimeout = std::chrono::minutes(30);

std::string randomPart() { return base::HexEncode(base::RandomBytes(8)); }

// A PowerShell single-quoted string. PowerShell ends such a string at ' and at the typographic
// quotes U+2018 to U+201B alike, and reads any of them doubled as the character itself, so each
// is doubled; a folder such as "O’Brien" then reaches the installer unchanged.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (i + 2 < s.size() && s[i] == '\xe2' && s[i + 1] == '\x80' &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9b) {
      // The quote's three bytes go out twice; i moves on by two here and by one in the loop, so
      // none is read again. A sequence cut off at the end of s falls through to the plain byte
      // copy.
      out.append(s.substr(i, 3)).append(s.substr(i, 3));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out + "'";
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The partial file of a download: removed when it goes unless it was moved into place.
class partialFile {
 public:
  explicit partialFile(std::string path) : path_(std::move(path)) {}
  partialFile(const partialFile&) = delete;
  partialFile& operator=(const partialFile&) = delete;
  // Covers each early return in download. It also runs when Create was never called, as after a
  // 404, so the file may not exist.
  ~partialFile() {
    fd_.reset();
    // A partial download left is swept by the next check.
    if (!moved_) (void)base::RemoveIfExists(path_);
  }
  base::Error Create() {
    // O_EXCL refuses a name that is already taken, and 0600 keeps the file from being executable
    // until its digest is proven.
    auto fd = base::OpenFile(path_, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fd.error();
    fd_ = std::move(*fd);
    return {};
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // A write error may surface only at close, and the destructor has no way to report it, so
  // download calls this before it judges the file.
  base::Error Close() {
    if (int e = fd_.Close(); e != 0) return base::PathError("close", path_, e);
    return {};
  }
  void Moved() { moved_ = true; }

 private:
  std::string path_;
  base::ScopedFd fd_;
  bool moved_ = false;
};

}  // namespace

namespace detail {

base::Result<std::string> installerName(std::string_view url) {
  auto u = web::Parse(url);
  if (!u) return base::Fail(u.error());
  // The path is already decoded, so "%2e%2e" is seen as ".." and "%5C" as a backslash. Trailing
  // slashes go first: "/files/zorv/" gives "zorv", while "///" shrinks to "/", whose last element
  // is empty and fails below.
  std::string_view path = u->Path;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string_view::npos) {
    return base::Fail(base::Errorf("%s names no file", base::NoQuery(url)));
  }
  return std::string(name);
}

base::Result<std::string> hashFile(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  auto hasher = base::Hasher::New("sha256");
  if (!hasher) return base::Fail(hasher.error());
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    // A signal can interrupt read before a byte arrives; that is no failure, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    hasher->Update(buf.data(), static_cast<size_t>(n));
  }
  return base::HexEncode(hasher->Finish());
}

void clean(const std::string& dir, const std::string& keep) {
  if (dir.empty() || dir[0] != '/') return;
  auto names = base::ListDir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    // An old installer left is swept by the next check.
    if (name != keep) (void)base::RemoveAll(dir + "/" + name);
  }
}

bool writable(const std::string& dir) {
  std::string probe = dir + "/.zorv-update-" + randomPart();
  auto fd = base::OpenFile(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return false;
  fd->reset();
  // The probe only asked whether the folder is writable; a leftover is swept.
  (void)base::Remove(probe);
  return true;
}

std::string kindIn(const std::string& folder) {
  auto st = base::Stat(folder + "/uninstall.exe");
  return st && S_ISREG(st->st_mode) ? "windows-amd64" : "";
}

std::string installScript(int64_t pid, const std::string& installer, const std::string& exe,
                          bool admin) {
  // Wait-Process keeps quiet when the process is already gone and gives up after 60 seconds. -Wait
  // holds the script until the installer ends, and the empty catch lets Zorv start again even if
  // the installer could not be started, as when elevation is declined. Start-Process joins the
  // arguments with spaces and adds no quotes, so "/D=" stays last: only the end of the line marks
  // where a folder with spaces ends.
  return base::Sprintf(
      "Wait-Process -Id %d -Timeout 60 -ErrorAction SilentlyContinue; try { Start-Process "
      "-Wait%s -FilePath %s -ArgumentList '/S', %s } catch {}; Start-Process -FilePath %s",
      pid, admin ? " -Verb RunAs" : "", psQuote(installer), psQuote("/D=" + folderOf(exe)),
      psQuote(exe));
}

base::Result<std::string> download(const base::Context& ctx, const feed::File& file,
                                   const std::string& dir, const net::Client& client,
                                   int64_t max_size) {
  // The name comes first, so an address that names no file fails before the folder is made or
  // emptied.
  auto name = installerName(file.URL);
  if (!name) return base::Fail(name.error());
  if (base::Error err = base::MakeDirs(dir, 0755)) return base::Fail(err);
  clean(dir, *name);
  const std::string target = dir + "/" + *name;
  // A matching name proves nothing, so the content is hashed; a file that can't be read counts as
  // a mismatch and is fetched again.
  if (auto st = base::Stat(target); st && S_ISREG(st->st_mode)) {
    if (auto sum = hashFile(target); sum && *sum == file.SHA256) return target;
  }

  auto hasher = base::Hasher::New("sha256");
  if (!hasher) return base::Fail(hasher.error());
  partialFile part(target + "." + randomPart() + ".part");
  // One byte past the limit is enough to tell too large from exactly full: with a limit of 100000,
  // reading stops at 100001 bytes, and copied > max_size holds only then.
  const int64_t read_cap = max_size + 1;
  int64_t copied = 0;
  int status = 0;
  base::Error write_err;
  net::Request request;
  request.url = file.URL;
  // The callbacks can only say stop, so they leave the cause in status, write_err and copied,
  // which the checks below read in that order. The partial file is made only after a 200.
  auto head = client.Stream(
      ctx, request,
      [&](const net::Response& r) {
        status = r.status;
        if (status != 200) return false;
        write_err = part.Create();
        return !write_err;
      },
      [&](std::string_view data) {
        data = data.substr(0, static_cast<size_t>(read_cap - copied));
        hasher->Update(data);
        write_err = base::WriteAll(part.fd(), data, part.path());
        copied += static_cast<int64_t>(data.size());
        return !write_err && copied < read_cap;
      });
  if (!head) return base::Fail(head.error());
  if (status != 200) {
    std::string reason = head->reason.empty() ? std::string(net::StatusText(status)) : head->reason;
    return base::Fail(
        base::Errorf("%s: %s", base::NoQuery(file.URL), base::Sprintf("%d %s", status, reason)));
  }
  if (write_err) return base::Fail(write_err);
  if (base::Error err = part.Close()) return base::Fail(err);
  if (copied > max_size) return base::Fail(base::New("the installer is too large"));
  std::string sum = base::HexEncode(hasher->Finish());
  if (sum != file.SHA256) {
    return base::Fail(
        base::Errorf("the installer's SHA-256 is %s, not the feed's %s", sum, file.SHA256));
  }
  if (base::Error err = base::Chmod(part.path(), 0755)) return base::Fail(err);
  // Within one folder the rename swaps the file in as a whole, so an older file at target stays
  // until the new one is proven and has its mode.
  if (base::Error err = base::Rename(part.path(), target)) return base::Fail(err);
  part.Moved();
  return target;
}

}  // namespace detail

base::Result<std::string> Download(const base::Context& ctx, const feed::File& file,
                                   const std::string& dir) {
  // Built on the first call and shared by later ones; C++ makes this initialization run once even
  // when threads race.
  static const net::Client client([] {
    net::Options o;
    o.timeout = kDownloadTimeout;
    return o;
  }());
  return detail::download(ctx, file, dir, client, kMaxInstaller);
}

base::Error Install(const std::string& installer, const std::string& sha256) {
  auto sum = detail::hashFile(installer);
  // A file that is missing or unreadable is reported as changed too, and the check comes before
  // any platform refusal.
  if (!sum || *sum != sha256) return kChanged;
  return detail::install(installer);
}

}  // namespace zorv::update
