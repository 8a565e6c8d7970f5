/*
 * Tries the claimed path first and, as long as that fails with EEXIST, claims a free name through
 * the reporter and tries there, so the claim, *path and the file's place stay in step. Any other
 * error ends the loop at once.
 */
#include "engine/put_in_place.hpp"

#include <cerrno>
#include <filesystem>

#include "base/format.hpp"
#include "base/oserror.hpp"
#include "naming/safe.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::engine {

namespace {

// How often a run takes the next free name before it gives up on a folder that keeps filling.
constexpr int kFreeNameTries = 10;

}  // namespace

base::Error PutInPlace(Reporter& reporter, std::string* path, const std::string& file,
                       bool linked) {
  namespace fs = std::filesystem;
  reporter.WaitClaimSaved();
  base::Error err = watchlink::Finish(*path, file, linked);
  for (int tries = 0; err && base::ErrnoOf(err) == EEXIST && tries < kFreeNameTries; ++tries) {
    const fs::path taken(*path);
    const std::string free_name =
        fs::path(naming::UniquePath(taken.parent_path().string(), taken.filename().string()))
            .filename()
            .string();
    auto claimed = reporter.ClaimPath(free_name);
    if (!claimed) return claimed.error();
    *path = *claimed;
    reporter.Said(base::Sprintf("Another file took the name %q meanwhile, so it was saved as %q",
                                taken.filename().string(), fs::path(*path).filename().string()));
    // The watch link, if there was one, stood at the first path; nothing of this run is at the new
    // name, hence false.
    err = watchlink::Finish(*path, file, false);
  }
  // When the tenth new name is taken too, this is still the EEXIST error.
  return err;
}

}  // namespace zorv::engine
