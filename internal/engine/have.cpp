// What is already downloaded: the best download in the list that stands for a queried thing,
// matched by link, by page and title, or by quality and episode.
#include "engine/have.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/handoffs.hpp"
#include "naming/episode.hpp"

namespace zorv::engine {

Handoffs Engine::Handoffs() { return engine::Handoffs(*this); }

namespace detail {

// Takes the first run of three or four digits followed by p in either case and adds a lower-case
// p, so "1080P" and "1920x1080p60" both give "1080p".
std::string qualityKey(std::string_view label) {
  static const RE2 re(R"((?i)(\d{3,4})p)");
  std::string digits;
  if (RE2::PartialMatch(label, re, &digits)) return digits + "p";
  return base::ToLower(std::string(base::TrimSpace(label)));
}

// Tries the strictest likeness first: the link, then page with title and label, then quality with
// episode. The clip bounds must be equal for all three. Format and audio count only for the first
// two, so the last can match a download made with other choices.
bool haveMatch(const Download& d, const HaveQuery& q) {
  if (q.Clip.From != d.Choice.Clip.From || q.Clip.To != d.Choice.Clip.To) return false;
  bool same_choice = q.Format == d.Choice.Format && q.Audio == d.Choice.Audio;
  if (!q.URL.empty() && q.URL == d.URL && same_choice) return true;
  if (!q.Page.empty() && q.Page == d.Page && !q.Title.empty() && q.Title == d.Title &&
      q.Label == d.Label && same_choice) {
    return true;
  }
  std::string key = qualityKey(q.Label);
  // A blank label gives an empty key. Without this check two unlabelled downloads of one episode
  // would pass as the same quality.
  if (key.empty() || key != qualityKey(d.Label)) return false;
  auto names = [](const std::string& title, const std::string& filename) {
    std::vector<std::string> out;
    if (!title.empty()) out.push_back(title);
    if (!filename.empty() && filename != title) out.push_back(filename);
    return out;
  };
  for (const std::string& a : names(q.Title, q.Filename)) {
    for (const std::string& b : names(d.Title, d.Filename)) {
      if (naming::SameEpisode(a, b)) return true;
    }
  }
  return false;
}

int haveRank(std::string_view status) {
  if (status == kStatusDownloading || status == kStatusQueued || status == kStatusPausing) return 4;
  if (status == kStatusPaused || status == kStatusThere || status == kStatusPending) return 3;
  if (status == kStatusDone) return 2;
  if (status == kStatusError) return 1;
  return 0;
}

// With equal rank and creation time neither beats the other, so Have keeps the one that comes
// first in the list.
bool haveBetter(const Download& a, const Download& b) {
  int ra = haveRank(a.Status), rb = haveRank(b.Status);
  if (ra != rb) return ra > rb;
  return b.Created < a.Created;
}

}  // namespace detail

std::pair<Download, bool> Handoffs::Have(const HaveQuery& query) const {
  // The matches are copied under the lock; whether their files are still there is asked
  // without it.
  std::vector<Download> matches;
  {
    std::lock_guard lock(e_.mu_);
    for (const Entry& e : e_.entries_) {
      const Download& d = e->d();
      if (d.Status != kStatusRemoving && detail::haveMatch(d, query)) matches.push_back(d);
    }
  }
  // Points into matches, which must not grow from here on, or the pointer could dangle.
  const Download* best = nullptr;
  for (const Download& d : matches) {
    // Only a done download has to show its file; one in another state counts without it, as its
    // file may not be finished yet.
    bool file = d.Status != kStatusDone || (!d.Path.empty() && e_.files_.Reaches(d.Path));
    if (!file) continue;
    if (best == nullptr || detail::haveBetter(d, *best)) best = &d;
  }
  if (best == nullptr) return {Download{}, false};
  return {*best, true};
}

}  // namespace zorv::engine
