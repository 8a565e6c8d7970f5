// The folders offered for picking a link's folder: another computer's, asked over the link, and
// this computer's, with the places worth starting from and whether a folder is synced already.
//
// A FolderPicker is a narrow handle on its syncer (Syncer::Picker), taken for a call or a few; it
// must not outlive the syncer.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "devsync/syncer.hpp"

namespace zorv::devsync {

class FolderPicker {
 public:
  explicit FolderPicker(Syncer& syncer) : s_(syncer) {}

  // The other computer's folders at path (empty: its places alone).
  base::Result<FolderList> Folders(const base::Context& ctx, const std::string& device,
                                   const std::string& path);
  // This computer's folders at path (empty: the places alone).
  base::Result<FolderList> listFolders(const std::string& path);
  // The places worth starting from here.
  std::vector<Folder> places();
  // The cleaned path when a link's folder may be there: a full path, neither a whole home folder
  // or drive nor in a hidden or system folder, not synced and holding no synced folder; else why
  // not. The folder itself is not made.
  base::Result<std::string> chosen(const std::string& path);
  // Whether path is a synced folder or inside one.
  bool synced(const std::string& path);
  // Whether path holds a synced folder.
  bool holds(const std::string& path);

 private:
  Syncer& s_;
};

}  // namespace zorv::devsync
