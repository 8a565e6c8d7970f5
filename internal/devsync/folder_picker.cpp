#include "devsync/folder_picker.hpp"

namespace zorv::devsync {

FolderPicker Syncer::Picker() { return FolderPicker(*this); }

base::Result<FolderList> FolderPicker::Folders(const base::Context& ctx, const std::string& device,
                                               const std::string& path) {
  return s_.Folders(ctx, device, path);
}

base::Result<FolderList> FolderPicker::listFolders(const std::string& path) {
  return s_.listFolders(path);
}

std::vector<Folder> FolderPicker::places() { return s_.places(); }

base::Result<std::string> FolderPicker::chosen(const std::string& path) { return s_.chosen(path); }

bool FolderPicker::synced(const std::string& path) { return s_.synced(path); }

bool FolderPicker::holds(const std::string& path) { return s_.holds(path); }

}  // namespace zorv::devsync
