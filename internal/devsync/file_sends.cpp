#include "devsync/file_sends.hpp"

namespace zorv::devsync {

FileSends Syncer::Sends() { return FileSends(*this); }

base::Error FileSends::Send(const base::Context& ctx, const std::string& device,
                            const std::string& device_name, const std::vector<std::string>& paths) {
  return s_.Send(ctx, device, device_name, paths);
}

void FileSends::Cancel(const std::string& id) { s_.Cancel(id); }

}  // namespace zorv::devsync
