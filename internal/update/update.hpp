// Installers of newer releases: Download fetches one into the update folder and proves it
// against the SHA-256 of the signed feed; Install checks it again and starts it once Zorv quits.
// Only a copy that an installer put in place updates itself; such a copy has "uninstall.exe"
// beside its executable and the installer kind "windows-amd64". Zorv has no installer on Linux,
// so here Kind is none and Install refuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "feed/feed.hpp"
#include "net/net.hpp"

namespace zorv::update {

inline const base::Error kCantUpdate = base::New("this copy of Zorv can't update itself");
inline const base::Error kChanged =
    base::New("the downloaded update has changed since it was checked");

// The most an installer may weigh: 1 GiB.
inline constexpr int64_t kMaxInstaller = int64_t{1} << 30;

// This copy's installer kind, the key of its installer in the feed's files; empty when it
// can't update itself.
std::string Kind();

// Fetches the installer into dir (made when missing) and returns its path. dir keeps nothing but
// that installer: every other entry is removed first, and an intact installer already there is
// returned without a request. A download that fails leaves nothing behind.
base::Result<std::string> Download(const base::Context& ctx, const feed::File& file,
                                   const std::string& dir);

// Checks the installer against sha256 again and starts the install; on success the caller quits
// at once.
base::Error Install(const std::string& installer, const std::string& sha256);

namespace detail {

// Download with its client and size limit given.
base::Result<std::string> download(const base::Context& ctx, const feed::File& file,
                                   const std::string& dir, const net::Client& client,
                                   int64_t max_size);

// The file name an installer address names: the last element of its decoded path. Fails with
// "<address> names no file" for an empty path, "/", "." and "..", and a name that holds a
// backslash (a folder separator elsewhere).
base::Result<std::string> installerName(std::string_view url);

// The file's SHA-256 in small hex digits.
base::Result<std::string> hashFile(const std::string& path);

// Removes every entry of dir but keep, folders with all they hold. An empty or relative dir is
// left alone, so that a wrong folder is never emptied.
void clean(const std::string& dir, const std::string& keep);

// Whether a new file can be made in dir.
bool writable(const std::string& dir);

// The installer kind of a copy whose executable lies in folder: "windows-amd64" when
// "uninstall.exe" is there, else empty.
std::string kindIn(const std::string& folder);

// The PowerShell script that waits for Zorv (process pid) to end, runs the installer silently
// over the executable's folder (elevated when admin), then starts Zorv again.
std::string installScript(int64_t pid, const std::string& installer, const std::string& exe,
                          bool admin);

// Starts the install of a proven installer.
base::Error install(const std::string& installer);

}  // namespace detail
}  // namespace zorv::update
