// Small services of the system that the rest of the program leans on: marking a finished download
// as coming from the internet, telling whether two paths are on one volume, hiding a file,
// measuring free space, and reading the user's theme and language. The engine receives SameDrive,
// Hide and MarkDownloaded as hooks; the disk-space monitor measures with FreeSpace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::platform {

// Marks a finished download as coming from the internet: the extended attributes
// user.xdg.origin.url (where the bytes came from) and user.xdg.referrer.url (the page it was found
// on), each only for a usable web address (either may be empty) and removed otherwise. A file
// system without user attributes is no failure; any other failure is returned for the caller to
// log.
base::Error MarkDownloaded(const std::string& path, const std::string& address,
                           const std::string& page);

// Whether the two paths lie on one file system (the nearest existing folder of each is measured).
bool SameDrive(const std::string& a, const std::string& b);

// Hides a file or folder. Linux hides names that begin with a dot and has no attribute to add, so
// this only checks that the path is there (the program's hidden folders are dot-named already).
base::Error Hide(const std::string& path);

struct VolumeSpace {
  uint64_t Free = 0;   // bytes free to this user
  uint64_t Total = 0;  // size of the volume
};

// The space of the volume that holds the path, or the nearest existing folder above it.
base::Result<VolumeSpace> FreeSpace(const std::string& path);

// Whether the user has chosen the dark style for apps: the desktop portal's color-scheme, else
// GNOME's color-scheme setting. Light when neither can be read.
bool PrefersDark();

// The user's language as a 2- or 3-letter lower-case code, "en" when it can't be told.
std::string Language();

namespace detail {

// The usable form of a web address: an http or https address with a host, written again without
// its user name and password, shorter than 2084 bytes; else empty.
std::string webAddress(std::string_view text);

// The downloaded-from-the-internet mark as Windows keeps it (the Zone.Identifier stream's text).
std::string zoneIdentifier(std::string_view address, std::string_view page);

// The path made absolute and cleaned, or unchanged when that can't be done.
std::string absolute(const std::string& path);

// The path (cleaned) if it exists, else the nearest existing folder above it; a root is returned
// even if it does not exist.
std::string existing(const std::string& path);

// The language part of a locale name (en_US.UTF-8 gives en), or empty.
std::string languageOf(std::string_view locale);

// The locale that names the user's language: LC_ALL, else LC_MESSAGES, else LANG; may be empty.
std::string systemLocale();

// The dark-style decision: the portal's answer (1 dark, 2 light, 0 or none: no preference) wins;
// else GNOME's color-scheme "prefer-dark".
bool prefersDark(std::optional<uint32_t> portal, std::string_view gnome_scheme);

}  // namespace detail
}  // namespace zorv::platform
