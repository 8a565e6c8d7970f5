// Simple defaults for the hooks that fresh links and checksum checks fill in: a refused caught
// link is not replayed, only a page without a link or a changed file count as an expired link,
// and no checksum is looked up.
#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

bool Engine::recatch(const Entry&, const base::Error&) { return false; }

bool Engine::expire(entry& e, const base::Error& err) {
  std::string text;
  if (const Unfound* unfound = base::As<Unfound>(err)) {
    text = unfound->Error();
  } else if (const WrongLink* wrong = base::As<WrongLink>(err)) {
    text = wrong->Error();
  } else {
    return false;
  }
  e.fails = 0;
  e.d.Status = std::string(kStatusError);
  e.d.Expired = true;
  e.d.Error = text;
  e.d.Note.clear();
  log_.Info("waiting for a fresh link",
            {{"id", e.d.ID}, {"err", detail::withoutQueries(err.Message())}});
  return true;
}

void Engine::lookForChecksum(const Entry&, const Download&) {}

void Engine::stopChecking(entry& e) {
  if (e.checkCancel) {
    e.checkCancel();
    e.checkCancel = nullptr;
  }
  if (e.d.Check.Result == kCheckLooking || e.d.Check.Result == kCheckChecking) {
    e.d.Check.Result.clear();
    e.d.Check.Read = 0;
  }
}

}  // namespace zorv::engine
