#include "devsync/peer_door.hpp"

namespace zorv::devsync {

PeerDoor Syncer::Peers() { return PeerDoor(*this); }

void PeerDoor::Told(const base::Context& ctx, const std::string& device,
                    const std::string& device_name, const std::string& type,
                    std::string_view body) {
  s_.Told(ctx, device, device_name, type, body);
}

std::pair<Response, std::unique_ptr<Body>> PeerDoor::Serve(const base::Context& ctx,
                                                           const std::string& device,
                                                           const Request& request) {
  return s_.Serve(ctx, device, request);
}

std::pair<Response, std::unique_ptr<Body>> PeerDoor::ServeJSON(const base::Context& ctx,
                                                               const std::string& device,
                                                               std::string_view raw) {
  return s_.ServeJSON(ctx, device, raw);
}

}  // namespace zorv::devsync
