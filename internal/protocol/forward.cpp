#include "protocol/forward.hpp"

namespace zorv::protocol {

namespace {

// The queries that can read Liked Songs, each followed by its aliases.
constexpr std::string_view kLikedQueries[] = {"fetchLibraryTracks", "fetchPlaylist",
                                              "fetchPlaylistMetadata", "fetchPlaylistContents"};

}  // namespace

bool Usable(const std::optional<SpotifySession>& s) {
  return s && !s->Token.empty() && !s->Hashes.empty();
}

bool ReadsLiked(const std::optional<SpotifySession>& s) {
  if (!Usable(s)) return false;
  for (std::string_view name : kLikedQueries) {
    auto it = s->Hashes.find(std::string(name));
    if (it != s->Hashes.end() && !it->second.empty()) return true;
  }
  return false;
}

}  // namespace zorv::protocol
