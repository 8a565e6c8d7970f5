// Watching downloads in players: the window's "watch" actions, through the watch server when it
// runs, else by opening the file.
#include "service/service.hpp"

namespace zorv::service {

std::vector<platform::Player> Service::Players() const { return watching_->Players(); }

base::Error Service::Watch(std::string_view id, const std::string& player) const {
  return watching_->Watch(id, player);
}

base::Result<std::string> Service::StreamAddress(std::string_view id) const {
  return watching_->StreamAddress(id);
}

}  // namespace zorv::service
