#include "engine/list_file.hpp"

#include <cerrno>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"

namespace zorv::engine {

ListFile::ListFile(std::string path) : file_(std::move(path)) {}

std::shared_ptr<Store> NewListFile(std::string path) {
  return std::make_shared<ListFile>(std::move(path));
}

base::Error ListFile::Load(std::vector<Download>* list) {
  // The list is loaded once, at start, before any save of this program.
  store::RemoveLeftovers(file_.path());
  base::Error err = file_.Load(list);
  std::lock_guard lock(mu_);
  keep_before_save_ = static_cast<bool>(err);
  return err;
}

base::Error ListFile::keepUnreadable() {
  if (!keep_before_save_) return {};
  auto there = base::Lstat(file_.path());
  if (there) {
    base::Error moved =
        store::SetAside(file_.path(), base::New("it could not be read when the program started"));
    if (base::Lstat(file_.path())) return moved;  // still there: don't save
  } else if (base::ErrnoOf(there.error()) != ENOENT) {
    return base::Errorf("can't tell whether %s is still there, so it is kept", file_.path());
  }
  keep_before_save_ = false;
  return {};
}

base::Error ListFile::Save(const std::vector<Download>& list) {
  {
    std::lock_guard lock(mu_);
    if (base::Error err = keepUnreadable()) return err;
  }
  return file_.Save(list);
}

base::Error ListFile::SaveText(const std::string& text) {
  // Written as the store's file writes it; the lock keeps two saves from crossing.
  std::lock_guard lock(mu_);
  if (base::Error err = keepUnreadable()) return err;
  return store::writeAtomic(file_.path(), text);
}

}  // namespace zorv::engine
