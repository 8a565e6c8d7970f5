/*
 * Chooses a caption track in up to three passes, cheapest first: exact label, regional label, then
 * the words of unlabelled tracks. A match by label returns the address alone and causes no network
 * traffic; a match by words also returns the text already fetched.
 */
#include "subs/subs.hpp"

namespace zorv::subs {

namespace {

// Unlabelled tracks fetched for one pick at most.
constexpr int kMaxFetches = 4;

}  // namespace

std::optional<Picked> Pick(const base::Context& ctx, const std::vector<Track>& tracks,
                           std::string_view wanted,
                           const std::map<std::string, std::string>& headers,
                           const std::vector<cookies::Cookie>& cookies) {
  if (wanted.empty()) return std::nullopt;
  for (const Track& t : tracks) {
    if (t.Lang == wanted) return Picked{t.URL, ""};
  }
  // The hyphen keeps "pt" from matching a longer code that merely starts with the same letters.
  const std::string regional = std::string(wanted) + "-";
  for (const Track& t : tracks) {
    if (t.Lang.starts_with(regional)) return Picked{t.URL, ""};
  }
  // Language returns codes without a region, so "en-US" is compared as "en".
  const std::string_view primary = wanted.substr(0, wanted.find('-'));
  int fetches = 0;
  for (const Track& t : tracks) {
    if (!t.Lang.empty() && t.Lang != "und") continue;
    if (fetches == kMaxFetches) break;
    // Counted before the outcome is known, so failed fetches use up the limit too.
    fetches++;
    base::Result<std::string> text = Fetch(ctx, t.URL, headers, cookies);
    if (!text || !detail::hasWords(*text)) continue;
    if (Language(*text) == primary) return Picked{t.URL, std::move(*text)};
  }
  return std::nullopt;
}

}  // namespace zorv::subs
