// Checking a pasted link before the engine takes it in place of a download's expired one.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "engine/engine.hpp"
#include "probe/prober.hpp"

namespace zorv::service {

class Relinking {
 public:
  Relinking(std::shared_ptr<engine::Engine> engine, std::shared_ptr<probe::Prober> prober);

  // A plain file's link must answer with a file of the download's size; a stream's must lead to
  // a stream.
  base::Error Relink(const base::Context& ctx, std::string_view id, std::string_view link);

 private:
  const std::shared_ptr<engine::Engine> engine_;
  const std::shared_ptr<probe::Prober> prober_;
};

}  // namespace zorv::service
