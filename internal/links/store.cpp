/*
 * Keeps recent link sets in memory, oldest first, and hands out copies found by id. Put and Get
 * first drop expired sets, while Learned updates one link in place from what a server reported.
 * One mutex guards the list in these three methods.
 */
#include "store/store.hpp"

#include <algorithm>

#include "links/links.hpp"

namespace zorv::links {

namespace {

constexpr size_t kMaxSets = 20;
constexpr auto kKeepFor = std::chrono::hours(1);

}  // namespace

base::Time Store::clock() const { return now_ ? now_() : base::Time::Now(); }

// Callers hold mu_. Sets are appended in time order, so what lies before the first fresh one has
// expired.
void Store::forget() {
  base::Time now = clock();
  auto fresh = std::find_if(sets_.begin(), sets_.end(),
                            [&](const Kept& k) { return now - k.at <= kKeepFor; });
  sets_.erase(sets_.begin(), fresh);
}

Set Store::Put(Set set) {
  std::lock_guard lock(mu_);
  forget();
  set.ID = store::RandomHex(6);
  sets_.push_back({set, clock()});
  if (sets_.size() > kMaxSets) sets_.erase(sets_.begin(), sets_.end() - kMaxSets);
  return set;
}

std::pair<Set, bool> Store::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  forget();
  for (const Kept& k : sets_) {
    if (k.set.ID == id) return {k.set, true};
  }
  return {Set(), false};
}

void Store::Learned(std::string_view id, int64_t index, int64_t size, std::string_view server_name,
                    bool page) {
  std::lock_guard lock(mu_);
  for (Kept& k : sets_) {
    if (k.set.ID != id) continue;
    if (index < 0 || index >= static_cast<int64_t>(k.set.Links.size())) continue;
    Link& link = k.set.Links[static_cast<size_t>(index)];
    link.Looked = true;
    if (size > 0) link.Size = size;
    if (!server_name.empty()) link.Server = server_name;
    if (link.Group == "videoPages") continue;
    if (page) {
      link.Group = "pages";
    } else if (!server_name.empty()) {
      Group g = detail::classify(link.URL, server_name);
      // A server name that classifies as a page leaves the group alone; here only the page flag
      // can set it to pages.
      if (g != "pages") link.Group = g;
    } else if (link.Group == "pages") {
      link.Group = "other";
    }
  }
}

}  // namespace zorv::links
