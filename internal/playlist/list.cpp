/*
 * Passes a request along a chain of listers until one gives a verdict, and keeps recently listed
 * playlists in memory to be found by id. Put and Get share one mutex and both drop expired lists
 * before they do their own work. Named only builds a relabelled copy.
 */
#include "playlist/list.hpp"

#include "store/store.hpp"

namespace zorv::playlist {

base::Result<Playlist> Listers::List(const base::Context& ctx, const Request& request) const {
  for (const std::shared_ptr<const Lister>& lister : listers_) {
    if (request.FeedsOnly && !lister->ReadsFeeds()) continue;
    base::Result<Playlist> list = lister->List(ctx, request);
    // Is also matches a wrapped ErrNotPlaylist; a different error ends the chain as surely as a
    // list does.
    if (!list && base::Is(list.error(), ErrNotPlaylist)) continue;
    return list;
  }
  return base::Fail(ErrNotPlaylist);
}

Playlist Playlist::Named() const {
  Playlist named = *this;
  for (Entry& entry : named.Entries) {
    entry.Tags = entry.Meta.Known(entry.Title);
    entry.Tags.Page.clear();
    entry.Tags.Cover.clear();
  }
  return named;
}

// Lists are appended as they are put, so the oldest come first and the scan stops at the first one
// young enough.
void Store::forget() {
  const base::Time now = now_();
  size_t old = 0;
  while (old < lists_.size() && now.Sub(lists_[old].at) > kKeepFor) old++;
  lists_.erase(lists_.begin(), lists_.begin() + static_cast<std::ptrdiff_t>(old));
}

Playlist Store::Put(Playlist list) {
  std::lock_guard lock(mu_);
  forget();
  list.ID = store::RandomHex(6);
  lists_.push_back({list, now_()});
  if (lists_.size() > kKeptLists) {
    lists_.erase(lists_.begin(),
                 lists_.begin() + static_cast<std::ptrdiff_t>(lists_.size() - kKeptLists));
  }
  return list;
}

std::pair<Playlist, bool> Store::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  forget();
  for (const kept& k : lists_) {
    if (k.list.ID == id) return {k.list, true};
  }
  return {Playlist{}, false};
}

}  // namespace zorv::playlist
