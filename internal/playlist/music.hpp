// The listers of the two music services: Spotify (playlists, albums, songs, an artist's top songs
// and the user's Liked Songs) and Apple Music (albums, songs, playlists, an artist's top songs).
// Their lists are of songs that a music search finds when they are downloaded (Via "search"), so
// each entry's address is the song's page on the service and its tags are what the service knows.
#pragma once

#include "applemusic/applemusic.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "playlist/list.hpp"
#include "spotify/spotify.hpp"

namespace zorv::playlist {

class Spotify : public Lister {
 public:
  spotify::Client Client;  // empty fields: the public hosts and a default HTTP client

  // The Spotify item at the request's address, read with the request's Spotify session when it
  // has one. Addresses that aren't Spotify's give ErrNotPlaylist.
  base::Result<Playlist> List(const base::Context& ctx, const Request& request) const override;
};

class AppleMusic : public Lister {
 public:
  applemusic::Client Client;  // empty fields: the public hosts and a default HTTP client

  // The Apple Music list at the request's address. Addresses that aren't Apple Music's give
  // ErrNotPlaylist.
  base::Result<Playlist> List(const base::Context& ctx, const Request& request) const override;
};

}  // namespace zorv::playlist
