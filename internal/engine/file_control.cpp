#include "engine/file_control.hpp"

namespace zorv::engine {

FileControl Engine::Files() { return FileControl(*this); }

base::Error FileControl::Move(std::string_view id, const std::string& folder,
                              const std::string& name, bool overwrite) {
  return e_.Move(id, folder, name, overwrite);
}

base::Result<std::optional<engine::Clash>> FileControl::Clash(std::string_view id,
                                                              const std::string& folder,
                                                              const std::string& name) {
  return e_.Clash(id, folder, name);
}

base::Error FileControl::Settle(std::string_view id, std::string_view answer) {
  return e_.Settle(id, answer);
}

base::Result<int64_t> FileControl::SettleAll(std::string_view answer) {
  return e_.SettleAll(answer);
}

}  // namespace zorv::engine
