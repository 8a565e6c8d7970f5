// The browser extension that the program carries, and its writer. The program keeps an unpacked
// copy of the Chromium-family extension in a folder of its own, from which the user loads it into
// the browser once; Install brings that folder up to date after an update of the program, leaving
// files that already have the right bytes untouched so a browser that loaded the folder sees no
// change when nothing changed.
#pragma once

#include <map>
#include <string>

#include "base/error.hpp"

namespace zorv::extension {

// What Install did: whether anything in the folder was changed (or a change attempted), and every
// failure, joined.
struct Installed {
  bool Changed = false;
  base::Error Err;
};

// Writes the unpacked Chromium extension into folder: exactly its files (the scripts, the icons
// and manifest.json with the key put in). Other plain files are deleted; sub-folders and names
// beginning with "." are left alone. A failure to build the file set or to make or list the
// folder stops it before anything is touched.
Installed Install(const std::string& folder);

// The extension's build stamp (12 hex digits), the same one its background script carries; empty
// when it can't be read.
std::string Build();

// The files of the unpacked Chromium extension, by file name.
base::Result<std::map<std::string, std::string>> Chromium();

namespace detail {

// The files of build/ that are not folders, whose names don't begin with "." and that are not
// build.txt, by bare name.
base::Result<std::map<std::string, std::string>> scripts();

// The embedded file at path; an error when there is none.
base::Result<std::string> read(std::string_view path);

}  // namespace detail
}  // namespace zorv::extension
