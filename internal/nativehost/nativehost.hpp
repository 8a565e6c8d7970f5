// Registering the browser helper zorv-host with the browsers. A browser starts a native messaging
// host only when it finds, for the host's name "zorv.host", a manifest that names the host program
// and the extensions allowed to talk to it. On Linux each browser reads these manifests from a
// per-user folder of its own: the Chromium-family browsers from NativeMessagingHosts in their
// folder under the configuration home (~/.config), Firefox from ~/.mozilla/native-messaging-hosts.
// Everything is per user; no administrator rights are needed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::nativehost {

// The host's name, as the extension asks for it.
inline constexpr std::string_view kHostName = "zorv.host";

// The Chromium extension's id: the first 32 hex digits of the SHA-256 of the extension's public
// key (DER), each digit 0-f written as a letter a-p. It must be the id of the key the extension
// ships (extension/manifests/chromium.key.txt; a test of package extension checks the two agree).
inline constexpr std::string_view kChromiumExtensionID = "icnjbelikoiieahjmginknfakllcjmoh";

// The add-on id that the Firefox build of the extension declares.
inline constexpr std::string_view kFirefoxAddonID = "extension@zorv";

// A browser's family chooses the manifest's allow-list.
inline constexpr int kChromium = 0;
inline constexpr int kFirefox = 1;

// One browser to register with.
struct Browser {
  std::string Name;        // display name
  int Family = kChromium;  // kChromium or kFirefox
  std::string Profile;     // a folder whose presence shows the browser is installed; "" = installed
  std::string ManifestDir;  // the folder the browser reads host manifests from

  // The manifest file's path: ManifestDir and "zorv.host.json".
  std::string manifestPath() const;
  // Profile is empty or the folder exists.
  bool installed() const;
};

// What Register did: the names of the browsers registered and every failure, joined (a partial
// success has both).
struct Registered {
  std::vector<std::string> Names;
  base::Error Err;
};

// The browsers of this user: Chrome, Chromium, Edge, Brave, Vivaldi, then Firefox. A
// Chromium-family browser whose program is installed counts as installed (an empty Profile);
// otherwise its own folder under the configuration home shows it, as ~/.mozilla shows Firefox.
// Fails when HOME is not set.
base::Result<std::vector<Browser>> Browsers();

// Writes the manifest for the host program at host_path (a full path) for each installed browser,
// in order. A failing browser does not stop the others.
Registered Register(const std::string& host_path, const std::vector<Browser>& browsers);

// Removes each browser's manifest; one that is not there is no failure. The failures, joined.
base::Error Unregister(const std::vector<Browser>& browsers);

// Registers the zorv-host program that sits in the folder of program (the desktop program's own
// path) with the browsers of Browsers. Writes nothing when the host program isn't there.
Registered RegisterNextTo(const std::string& program);

namespace detail {

// The manifest of a family for the host program, JSON with two-space indentation, keys in
// alphabetical order, no final line break.
base::Result<std::string> manifest(int family, const std::string& host_path);

// Writes one browser's manifest, making its folder as needed.
base::Error registerBrowser(const Browser& browser, const std::string& host_path);

}  // namespace detail

// The host manifest's text, which the extension's tests compare.
using detail::manifest;

}  // namespace zorv::nativehost
