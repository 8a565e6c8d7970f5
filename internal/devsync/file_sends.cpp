/*
 * Gives callers the handle through which single files are offered and withdrawn.
 */
#include "devsync/file_sends.hpp"

namespace zorv::devsync {

FileSends Syncer::Sends() { return FileSends(*this); }

}  // namespace zorv::devsync
