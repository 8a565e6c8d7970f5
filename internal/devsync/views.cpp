// The left-out lists of the Devices page, made once with their JSON text.

#include "devsync/views.hpp"

namespace zorv::devsync {

Skips::Skips(std::vector<Skip> list) {
  if (list.empty()) return;
  std::string json = base::json::Marshal(list);
  made_ = std::make_shared<const made>(made{std::move(list), std::move(json)});
}

const std::vector<Skip>& Skips::list() const {
  static const std::vector<Skip> none;
  return made_ ? made_->list : none;
}

const std::string& Skips::json() const {
  static const std::string none = "null";
  return made_ ? made_->json : none;
}

}  // namespace zorv::devsync
