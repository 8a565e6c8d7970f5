// The extension's built files as the program carries them: a generated source (made from the
// extension's sources when the program is built) fills this table.
#pragma once

#include <string_view>
#include <vector>

namespace zorv::extension::detail {

// One embedded file: its path in the tree ("build/background.js", "manifests/chromium.json") and
// its bytes.
struct EmbeddedFile {
  std::string_view Path;
  std::string_view Bytes;
};

// Every embedded file, folders implied by the paths.
const std::vector<EmbeddedFile>& Embedded();

}  // namespace zorv::extension::detail
