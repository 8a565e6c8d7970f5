// The user's settings: read by everyone, changed through Update, saved to the settings file and
// announced to the listeners.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "protocol/protocol.hpp"

namespace zorv::service {

// The engine settings the user's settings stand for.
engine::Settings engineSettings(const config::Config& c);

class Settings final : public protocol::Settings {
 public:
  // path: the settings file; loaded: the settings read from it at the start.
  Settings(std::string path, config::Config loaded);

  config::Config Config() override;
  // Runs change on a copy, normalises and saves it, then keeps it and tells the listeners, in
  // the order they came. Updates run one at a time; readers never wait for a save. A failed save
  // changes and announces nothing.
  base::Result<config::Config> Update(const std::function<void(config::Config&)>& change) override;
  void OnSettingsChanged(std::function<void(const config::Config&)> listener);

 private:
  const std::string path_;
  // Held by one Update from its read to its save, so that no update is lost; Config and the
  // listener lists never wait on it.
  std::mutex update_mu_;
  // Taken only to read or write the fields below; a leaf.
  std::mutex mu_;
  config::Config config_;
  std::vector<std::function<void(const config::Config&)>> listeners_;
};

}  // namespace zorv::service
