// The engine's Reporter: bound to one download's entry for one run; every call takes the
// engine's lock (ClaimPath releases it while it makes the folder).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

class Engine::reporter : public Reporter {
 public:
  reporter(std::shared_ptr<Engine> engine, Entry e)
      : engine_(std::move(engine)), e_(std::move(e)) {}

  void Checksum(const checksum::Sum& sum) override;
  base::Result<std::string> ClaimPath(std::string_view name) override;
  base::Result<std::string> ClaimPathUnsaved(std::string_view name) override;
  void WaitClaimSaved() override;
  void Synced() override;
  void Note(std::string_view text) override;
  void Progress(const engine::Progress& progress) override;
  void Readable(std::shared_ptr<engine::Readable> file) override;
  void Relinked(const Link& link) override;
  void Said(std::string_view text) override;
  void Stage(std::string_view text) override;
  void StageProgress(int64_t done, int64_t total) override;
  void Titled(std::string_view title) override;

  // The path the run said was synced when it said so; empty when it didn't.
  std::string synced() const;

 private:
  std::shared_ptr<Engine> engine_;
  Entry e_;
  uint64_t claim_save_ = 0;  // the save request of the last unsaved claim; 0 when none waits
  std::string synced_;       // under the engine's lock
};

}  // namespace zorv::engine
