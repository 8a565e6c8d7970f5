/*
 * Hands out a FolderPicker that refers back to this syncer.
 */
#include "devsync/folder_picker.hpp"

namespace zorv::devsync {

FolderPicker Syncer::Picker() { return FolderPicker(*this); }

}  // namespace zorv::devsync
