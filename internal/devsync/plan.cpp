// The three-way plan: what this computer must do so that its folder matches the other one's,
// decided path by path from the two current indexes and the two bases, without touching the disk.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "devsync/devsync.hpp"

namespace zorv::devsync {

Mode Other(std::string_view mode) {
  if (mode == kSend) return std::string(kReceive);
  if (mode == kReceive) return std::string(kSend);
  return std::string(mode);
}

bool Valid(std::string_view mode) { return mode == kMirror || mode == kSend || mode == kReceive; }

namespace {

// The quick sum covers a whole file up to this size; of a bigger file, only its first and last
// 64 KiB.
constexpr int64_t kWholeSum = 128 * 1024;

// Whether a's sum, equal to b's, says their bytes are equal: only a sum of the whole file does.
bool sumsAll(const Entry& a, const Entry& b) {
  return a.Size <= kWholeSum && !a.Sum.empty() && a.Sum == b.Sum;
}

// Two entries are the same file: equal size, and equal time or, for a file the quick sum covers
// whole, equal sums. Two bigger files of one size whose ends match may differ in between (sound
// with silent ends, scans with white margins, disk images): without the same time they are not
// the same file, and a pull fetches the other one. Whether either is busy plays no part.
bool Same(const Entry& a, const Entry& b) {
  return a.Size == b.Size && (a.Mod == b.Mod || sumsAll(a, b));
}

// Of two conflicting copies the later one wins; on a tie, the copy of the computer whose device
// ID sorts first.
bool theirsLater(const Entry& local, const Entry& remote, bool first) {
  if (remote.Mod != local.Mod) return remote.Mod > local.Mod;
  return !first;
}

// A path of an index with a hash of its lower-case form. Sorted by hash, the paths of one
// lower-case form sit together, in ascending order, beside the rare others of the same hash: no
// lower-case form is kept.
struct lowerKey {
  size_t hash;
  Index::const_iterator it;
};
using Lowered = std::vector<lowerKey>;
Lowered lowered(const Index& index) {
  Lowered out;
  out.reserve(index.size());
  for (auto it = index.begin(); it != index.end(); ++it)
    out.push_back({std::hash<std::string>{}(base::ToLower(it->first)), it});
  std::stable_sort(out.begin(), out.end(),
                   [](const lowerKey& a, const lowerKey& b) { return a.hash < b.hash; });
  return out;
}

// The end of the run of keys from i that share its hash.
size_t runEnd(const Lowered& keys, size_t i) {
  size_t j = i + 1;
  while (j < keys.size() && keys[j].hash == keys[i].hash) j++;
  return j;
}

// The lower-case forms that several local paths share.
std::unordered_set<std::string> twinsOf(const Lowered& here) {
  std::unordered_set<std::string> twins;
  for (size_t i = 0; i < here.size();) {
    const size_t j = runEnd(here, i);
    std::unordered_set<std::string> seen;
    for (size_t x = i; j - i > 1 && x < j; x++) {
      std::string lower = base::ToLower(here[x].it->first);
      if (!seen.insert(lower).second) twins.insert(std::move(lower));
    }
    i = j;
  }
  return twins;
}

// The remote paths of one lower-case form, in ascending order (most groups have one).
struct caseGroup {
  Index::const_iterator first;
  std::vector<Index::const_iterator> more;

  template <class Each>
  void each(Each f) const {
    f(first);
    for (const auto& it : more) f(it);
  }
};

// The remote path that stands for a group: the one written like the local path of the same
// lower-case form, else the last one that is the same file as it, else the group's first.
Index::const_iterator picked(const caseGroup& group, const Entry* local_entry,
                             const std::string* local_path) {
  if (local_path == nullptr) return group.first;
  std::optional<Index::const_iterator> exact, chosen;
  group.each([&](Index::const_iterator it) {
    if (exact) return;
    if (it->first == *local_path) {
      exact = it;
    } else if (Same(it->second, *local_entry)) {
      chosen = it;
    }
  });
  if (exact) return *exact;
  return chosen ? *chosen : group.first;
}

// Visits a group with the local path of its lower-case form (the first of several), if any.
template <class Visit>
void visitGroup(const caseGroup& group, const Index::const_iterator* local, Visit& visit) {
  const std::string* local_path = local != nullptr ? &(*local)->first : nullptr;
  const Entry* local_entry = local != nullptr ? &(*local)->second : nullptr;
  const Index::const_iterator chosen = picked(group, local_entry, local_path);
  visit(group, chosen, local_path != nullptr ? *local_path : chosen->first);
}

// One pass over the remote names by lower-case form, in no particular order: for each group,
// its chosen path, and the name the chosen file is looked at under here.
template <class Visit>
void eachGroup(const Lowered& there, const Lowered& here, Visit visit) {
  size_t h = 0;
  for (size_t i = 0; i < there.size();) {
    const size_t j = runEnd(there, i);
    while (h < here.size() && here[h].hash < there[i].hash) h++;
    const size_t k = h < here.size() && here[h].hash == there[i].hash ? runEnd(here, h) : h;
    if (j - i == 1 && k - h <= 1) {
      // One remote path of this hash, and at most one local path.
      const Index::const_iterator r = there[i].it;
      const bool alike = k > h && (here[h].it->first == r->first ||
                                   base::ToLower(here[h].it->first) == base::ToLower(r->first));
      visitGroup(caseGroup{r, {}}, alike ? &here[h].it : nullptr, visit);
    } else {
      std::vector<std::pair<std::string, caseGroup>> groups;
      for (size_t x = i; x < j; x++) {
        std::string lower = base::ToLower(there[x].it->first);
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& each) { return each.first == lower; });
        if (g == groups.end()) {
          groups.emplace_back(std::move(lower), caseGroup{there[x].it, {}});
        } else {
          g->second.more.push_back(there[x].it);
        }
      }
      for (const auto& [lower, group] : groups) {
        const Index::const_iterator* local = nullptr;
        for (size_t y = h; y < k && local == nullptr; y++)
          if (base::ToLower(here[y].it->first) == lower) local = &here[y].it;
        visitGroup(group, local, visit);
      }
    }
    i = j;
  }
}

// The remote index with names that differ from a local name only in letter case looked at
// under the local name, and of several remote names of one lower-case form only the chosen one;
// none when that is the remote index as it is. spelled gets, for each name looked at under a
// local name, that local name and the remote one.
std::optional<Index> folded(const Index& remote, const Lowered& here,
                            std::unordered_map<std::string, std::string>& spelled) {
  bool same = true;
  std::vector<std::pair<const std::string*, Index::const_iterator>> kept;
  kept.reserve(remote.size());
  eachGroup(lowered(remote), here,
            [&](const caseGroup& group, Index::const_iterator chosen, const std::string& name) {
              if (!group.more.empty() || name != chosen->first) same = false;
              kept.emplace_back(&name, chosen);
            });
  if (same) return std::nullopt;
  Index out;
  for (const auto& [name, chosen] : kept) {
    out.emplace(*name, chosen->second);
    if (*name != chosen->first) spelled.emplace(*name, chosen->first);
  }
  return out;
}

// This computer's name as it may stand in a file name.
std::string cleanName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 32) continue;
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) continue;
    out += c;
  }
  return out.empty() ? "this computer" : out;
}

// A free name for the local copy of path set aside: "docs/report (Office PC's, 2026-01-05).txt",
// then ", 2", ", 3"… inside the brackets while the name is taken in either index. The stem is
// shortened as far as the name needs to fit in name_max bytes, so that a conflict on a long name
// can be set aside.
std::string asideName(const std::string& path, std::string_view name, base::Time now,
                      const Index& local, const Index& remote, size_t name_max) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base_name.rfind('.');
  std::string stem = dot == std::string::npos ? base_name : base_name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : base_name.substr(dot);
  const std::string who = cleanName(name);
  const std::string date = now.FormatLocal("%Y-%m-%d");
  for (int n = 1;; n++) {
    const std::string suffix = n == 1 ? base::Sprintf(" (%s's, %s)", who, date)
                                      : base::Sprintf(" (%s's, %s, %d)", who, date, n);
    // An extension too long to keep beside the suffix is shortened with the stem.
    const std::string whole = stem + ext;
    const bool keep_ext = ext.size() + suffix.size() < name_max;
    const std::string_view head = keep_ext ? std::string_view(stem) : std::string_view(whole);
    const size_t room = name_max - std::min(name_max, suffix.size() + (keep_ext ? ext.size() : 0));
    std::string candidate =
        folder + std::string(detail::fitBytes(head, room)) + suffix + (keep_ext ? ext : "");
    if (!local.contains(candidate) && !remote.contains(candidate)) return candidate;
  }
}

// Turns pulls of content that is already here into local moves and copies: a file binned here
// whose content the other computer now holds under another name is renamed instead, and a file
// that stays here is copied instead of fetched. Only pulls whose path holds no local file are
// turned: a move or copy refuses an existing target, so such a pull would fail at every session.
std::vector<Action> shortcuts(std::vector<Action> actions, const Index& local) {
  auto turnable = [&](const Action& a) {
    return a.Kind == "pull" && !a.Entry.Sum.empty() && !local.contains(a.Path);
  };
  if (std::none_of(actions.begin(), actions.end(), turnable)) return actions;
  std::unordered_set<std::string> binned;
  for (const Action& a : actions)
    if (a.Kind == "bin") binned.insert(a.Path);
  std::unordered_map<std::string, std::vector<std::string>> by_sum;
  for (const auto& [path, entry] : local)  // in ascending order, so each group is sorted
    if (!entry.Sum.empty() && !entry.Busy) by_sum[entry.Sum].push_back(path);
  std::unordered_set<std::string> moved;
  for (Action& a : actions) {
    if (!turnable(a)) continue;
    auto group = by_sum.find(a.Entry.Sum);
    if (group == by_sum.end()) continue;
    const std::string* taken = nullptr;
    for (const std::string& candidate : group->second) {
      if (candidate == a.Path || moved.contains(candidate)) continue;
      // A sum of a bigger file covers only its ends: its content is taken as the same only
      // with the same time too.
      const Entry& there = local.at(candidate);
      if (there.Size != a.Entry.Size || !(there.Mod == a.Entry.Mod || sumsAll(there, a.Entry)))
        continue;
      if (binned.contains(candidate)) {
        taken = &candidate;
        break;
      }
      if (taken == nullptr) taken = &candidate;
    }
    if (taken == nullptr) continue;
    a.From = *taken;
    a.There.clear();
    if (binned.contains(*taken)) {
      a.Kind = "move";
      moved.insert(*taken);
    } else {
      a.Kind = "copy";
    }
  }
  std::erase_if(actions,
                [&](const Action& a) { return a.Kind == "bin" && moved.contains(a.Path); });
  return actions;
}

}  // namespace

std::vector<Action> Plan(const Index& local, const Index& remote, const Index& base,
                         const Index& their_base, const PlanSettings& settings) {
  if (settings.Mode == kSend) return {};
  // Where the local folder holds two names differing only in letter case, either could take the
  // other's remote file and be binned or overwritten by it: such names are left alone.
  std::unordered_set<std::string> twins;
  std::optional<Index> refolded;
  // The remote names looked at under a local name of another letter case.
  std::unordered_map<std::string, std::string> spelled;
  if (settings.Fold) {
    const Lowered here = lowered(local);
    twins = twinsOf(here);
    refolded = folded(remote, here, spelled);
  }
  const Index& there = refolded ? *refolded : remote;
  const bool receive = settings.Mode == kReceive;

  std::vector<Action> actions;
  auto add = [&](std::string_view kind, const std::string& path, const Entry& entry = {}) {
    Action& a = actions.emplace_back();
    a.Kind = kind;
    a.Path = path;
    a.Entry = entry;
  };
  // A pull asks the other computer for the file under its own name.
  auto pull = [&](const std::string& path, const Entry& entry) {
    add("pull", path, entry);
    if (auto it = spelled.find(path); it != spelled.end()) actions.back().There = it->second;
  };
  // One pass over the three indexes together, each in ascending byte order, every path of any of
  // them once; the other computer's base is looked at along the way.
  auto l = local.begin(), r = there.begin(), b = base.begin(), t = their_base.begin();
  auto at = [](Index::const_iterator& it, const Index& index, const std::string& path) {
    if (it == index.end() || it->first != path) return static_cast<const Entry*>(nullptr);
    return &(it++)->second;
  };
  while (l != local.end() || r != there.end() || b != base.end()) {
    const std::string* least = nullptr;
    for (auto [it, index] : {std::pair{l, &local}, std::pair{r, &there}, std::pair{b, &base}})
      if (it != index->end() && (least == nullptr || it->first < *least)) least = &it->first;
    const std::string& path = *least;  // a key of one of the indexes, which stay as they are
    const Entry* L = at(l, local, path);
    const Entry* R = at(r, there, path);
    const Entry* B = at(b, base, path);
    while (t != their_base.end() && t->first < path) ++t;
    const Entry* T = t != their_base.end() && t->first == path ? &t->second : nullptr;
    if (!twins.empty() && twins.contains(base::ToLower(path))) continue;
    if ((L != nullptr && L->Busy) || (R != nullptr && R->Busy)) continue;
    auto changed = [&](const Entry* e) {
      return e != nullptr && !(B != nullptr && Same(*e, *B)) && !(T != nullptr && Same(*e, *T));
    };
    const bool changed_here = changed(L);
    const bool changed_there = changed(R);
    const bool in_base = B != nullptr || T != nullptr;

    if (L != nullptr && R != nullptr) {
      if (Same(*L, *R)) {
        if (B == nullptr || !(*B == *L)) add("agree", path, *L);
      } else if (changed_there && !changed_here) {
        pull(path, *R);
      } else if (changed_here && !changed_there) {
        // The other computer pulls this copy.
      } else if (receive || theirsLater(*L, *R, settings.First)) {
        add("aside", asideName(path, settings.Name, settings.Now, local, there, settings.NameMax));
        actions.back().From = path;
        pull(path, *R);
      }
    } else if (L != nullptr) {
      if (receive) {
        if (B != nullptr) add("forget", path);
      } else if (in_base && !changed_here) {
        add("bin", path);
      }
    } else if (R != nullptr) {
      if (!in_base || changed_there) pull(path, *R);
    } else {
      add("forget", path);
    }
  }
  return shortcuts(std::move(actions), local);
}

std::vector<std::string> Clashes(const Index& remote, const Index& local, bool fold) {
  std::vector<std::string> out;
  if (!fold) return out;
  eachGroup(lowered(remote), lowered(local),
            [&](const caseGroup& group, Index::const_iterator chosen, const std::string&) {
              group.each([&](Index::const_iterator it) {
                if (it != chosen) out.push_back(it->first);
              });
            });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zorv::devsync
