#include "engine/handoffs.hpp"

namespace zorv::engine {

Handoffs Engine::Handoffs() { return engine::Handoffs(*this); }

std::pair<Download, bool> Handoffs::Have(const HaveQuery& query) const { return e_.Have(query); }

base::Result<engine::Available> Handoffs::Available(std::string_view id, int64_t offset) const {
  return e_.Available(id, offset);
}

void Handoffs::Want(std::string_view id, int64_t offset) const { e_.Want(id, offset); }

}  // namespace zorv::engine
