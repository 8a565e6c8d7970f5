// The package's state files: whole-file JSON reading, and replacing a file atomically with text
// that is produced piece by piece (an index of many files is never held as one text).
#include <fcntl.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/oserror.hpp"
#include "devsync/devsync.hpp"

namespace zorv::devsync::detail {

base::Error readFileJSON(const std::string& path,
                         const std::function<base::Error(std::string_view)>& parse) {
  auto data = base::ReadFileIfExists(path);
  if (!data) return data.error();
  if (!*data) return {};
  return parse(**data);
}

base::Error writeStreamed(const std::string& path,
                          const std::function<base::Error(const Sink&)>& produce) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  if (base::Error err = base::MakeDirs(dir, 0700)) return err;

  std::string tmp;
  base::ScopedFd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); attempt++) {
    tmp = path + "." + base::HexEncode(base::RandomBytes(4)) + ".tmp";
    auto opened = base::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened) {
      fd = std::move(*opened);
    } else if (base::ErrnoOf(opened.error()) != EEXIST) {
      return opened.error();
    }
  }
  if (!fd.valid()) return base::PathError("open", tmp, EEXIST);

  base::Error err =
      produce([&](std::string_view piece) { return base::WriteAll(fd.get(), piece, tmp); });
  if (!err) err = base::SyncData(fd.get(), tmp);
  if (int code = fd.Close(); code != 0 && !err) err = base::PathError("close", tmp, code);
  if (!err) err = base::Rename(tmp, path);
  if (err) {
    (void)base::RemoveIfExists(tmp);  // a leftover; the failure above is what counts
    return err;
  }
  // The rename lasts only once the folder's entry is on disk; a folder that refuses to sync
  // doesn't undo the write.
  (void)base::SyncDir(dir);
  return {};
}

}  // namespace zorv::devsync::detail
