/*
 * Hands each save to base::AtomicWrite with a mode and the platform's rename, and tidies up around
 * it. A killed save can leave a temporary file, which RemoveLeftovers knows by the shape of its
 * name. When File::Load can't decode a file, SetAside renames it and wraps the decoder's error in
 * ErrCorrupt, so the next load finds no file there.
 */
#include "store/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "platform/rename.hpp"

namespace zorv::store {

namespace fs = std::filesystem;

base::Error writeAtomic(const std::string& path, std::string_view data, Access access) {
  return base::AtomicWrite(
      path, data,
      base::AtomicOptions{.mode = access == Access::kOwnerOnly ? mode_t{0600} : mode_t{0644},
                          .rename = platform::Rename});
}

void RemoveLeftovers(const std::string& path) {
  const fs::path target(path);
  const std::string prefix = target.filename().string() + ".";
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto names = base::ListDir(folder.string());
  if (!names) return;
  for (const std::string& name : *names) {
    // The exact length comes first, so the substr below stays in range: for "state.json" the
    // prefix has 11 characters and a leftover's name 11 + 8 + 4 = 23.
    if (name.size() != prefix.size() + 8 + 4 || !name.starts_with(prefix) ||
        !name.ends_with(".tmp")) {
      continue;
    }
    std::string_view digits = std::string_view(name).substr(prefix.size(), 8);
    bool hex = std::all_of(digits.begin(), digits.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!hex) continue;
    const std::string leftover = (folder / name).string();
    if (auto st = base::Stat(leftover); st && S_ISREG(st->st_mode)) {
      // Clearing leftovers is tidying up: one that can't go now is tried again next time.
      (void)base::Remove(leftover);
    }
  }
}

std::string RandomHex(size_t n) { return base::HexEncode(base::RandomBytes(n)); }

namespace detail {

base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  return base::ReadFileIfExists(path);
}

base::Error SetAside(const std::string& path, const base::Error& decode_error) {
  std::string stamp = base::Time::Now().FormatLocal("%Y%m%d-%H%M%S");
  std::string aside = base::Sprintf("%s.broken-%s", path, stamp);
  // A second damaged file in the same second gets a numbered name, keeping the first copy.
  base::Error rename_error = base::RenameNoReplace(path, aside);
  // Only a taken name is worth another try; any other failure ends the loop at once. The numbers
  // run from -2 to -999.
  for (int n = 2; rename_error && base::ErrnoOf(rename_error) == EEXIST && n < 1000; n++) {
    aside = base::Sprintf("%s.broken-%s-%d", path, stamp, n);
    rename_error = base::RenameNoReplace(path, aside);
  }
  if (rename_error) {
    // Wrapping the rename's error as well lets a caller read its errno while base::Is still finds
    // ErrCorrupt.
    return base::Errorf("%w: %s: %w (and couldn't move it aside: %w)", ErrCorrupt, path,
                        decode_error, rename_error);
  }
  return base::Errorf("%w: %s: %w (moved to %s)", ErrCorrupt, path, decode_error, aside);
}

}  // namespace detail

}  // namespace zorv::store
