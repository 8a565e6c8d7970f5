// Reading growing downloads for players: how much of a download can be read.
#include "base/format.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/handoffs.hpp"

namespace zorv::engine {

// The entry's data and its readable are copied under the lock and used after it, so the readable
// is never called with the engine's mutex held. The shared pointer keeps it alive if the entry
// lets go of it meanwhile.
base::Result<engine::Available> Handoffs::Available(std::string_view id, int64_t offset) const {
  Download d;
  std::shared_ptr<Readable> readable;
  {
    std::lock_guard lock(e_.mu_);
    Entry e = e_.find(id);
    if (!e) return base::Fail(ErrNoSuchDownload);
    d = e->d();
    readable = e->readable;
  }
  engine::Available out;
  out.Size = d.Size;
  out.Live = d.Kind == kKindStream;
  if (d.Status == kStatusDone) {
    out.Path = d.Path;
    // An offset past the end gives 0: size 100 and offset 120 would otherwise give -20.
    out.N = std::max<int64_t>(d.Size - offset, 0);
    out.Done = true;
    out.Live = false;
    return out;
  }
  if (d.Status == kStatusError) return base::Fail(base::Errorf("%w: %s", ErrCantWatch, d.Error));
  if (d.Status == kStatusRemoving) return base::Fail(ErrCantWatch);
  // Having nothing to read yet is no error; the answer then carries just the size and whether it
  // is live.
  if (!readable) return out;
  out.Path = readable->Path();
  out.N = readable->Have(offset);
  if (auto* tracks = dynamic_cast<Tracks*>(readable.get())) {
    std::tie(out.Sound, out.Separate) = tracks->Sound();
  }
  return out;
}

// An unknown id, or an entry without a readable, is silently ignored.
void Handoffs::Want(std::string_view id, int64_t offset) const {
  std::shared_ptr<Readable> readable;
  {
    std::lock_guard lock(e_.mu_);
    if (Entry e = e_.find(id)) readable = e->readable;
  }
  if (readable) readable->Want(offset);
}

}  // namespace zorv::engine
