#include "devsync/link_control.hpp"

namespace zorv::devsync {

LinkControl Syncer::Links() { return LinkControl(*this); }

base::Result<devsync::Link> LinkControl::Add(const base::Context& ctx, const std::string& device,
                                             const std::string& device_name,
                                             const std::string& folder, const std::string& mode) {
  return s_.Add(ctx, device, device_name, folder, mode);
}

base::Result<devsync::Link> LinkControl::AddTo(const base::Context& ctx, const std::string& device,
                                               const std::string& device_name,
                                               const std::string& folder,
                                               const std::string& their_folder,
                                               const std::string& mode) {
  return s_.AddTo(ctx, device, device_name, folder, their_folder, mode);
}

base::Error LinkControl::Remove(const base::Context& ctx, const std::string& id) {
  return s_.Remove(ctx, id);
}

base::Error LinkControl::SetPaused(const std::string& id, bool paused) {
  return s_.SetPaused(id, paused);
}

base::Error LinkControl::SetDir(const base::Context& ctx, const std::string& id,
                                const std::string& folder) {
  return s_.SetDir(ctx, id, folder);
}

void LinkControl::SyncNow(const std::string& id) { s_.SyncNow(id); }

base::Error LinkControl::Decide(const base::Context& ctx, const std::string& id, bool yes) {
  return s_.Decide(ctx, id, yes);
}

base::Error LinkControl::Allow(const base::Context& ctx, const std::string& id) {
  return s_.Allow(ctx, id);
}

std::vector<std::string> LinkControl::Devices() { return s_.Devices(); }

}  // namespace zorv::devsync
