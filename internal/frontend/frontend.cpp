/*
 * Looks up a page file by exact path, scanning Assets() in order.
 */
#include "frontend/frontend.hpp"

namespace zorv::frontend {

const File* Find(std::string_view path) {
  for (const File& f : Assets()) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

}  // namespace zorv::frontend
