// The downloads a phone controls through the relay node: this computer's engine, prober and
// add-link path, as the cloud side's remote control asks for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/view.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "remote/remote.hpp"

namespace zorv::app {

class App;

inline const base::Error ErrListOpened =
    base::New("that's a list: Zorv opened it on the computer, to pick what to download");
inline const base::Error ErrQualityNotOffered =
    base::New("that quality isn't offered any more: send the link again");
inline const base::Error ErrOnlyFinished =
    base::New("only finished downloads can be cleared from another device");

// The downloads a phone controls: this computer's engine, prober and add-link path.
class nodeDownloads final : public remote::Downloads {
 public:
  explicit nodeDownloads(App& app) : app_(app) {}
  base::Result<remote::Item> Add(const std::string& link, int64_t choice) override;
  base::Error Forget(const std::string& id) override;
  std::vector<remote::Item> List() override;
  base::Result<remote::Look> Look(const std::string& link) override;
  base::Error Pause(const std::string& id) override;
  base::Error Resume(const std::string& id) override;

  // How many downloads a list holds, and how long a look or an add may take.
  static constexpr size_t kListed = 50;
  static constexpr base::Duration kLookFor = std::chrono::seconds(120);

 private:
  // Runs op on the engine; the back end's absence is the error.
  base::Error withEngine(const std::function<base::Error(engine::Engine&)>& op);
  // The desktop notification of a download a device added (with the notification setting on).
  void notifyFromDevice(const Download& view);
  App& app_;
};

}  // namespace zorv::app
