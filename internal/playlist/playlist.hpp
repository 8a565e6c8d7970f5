// Playlists: one web address turned into a list of things to download. The listers (Spotify and
// Apple Music, feeds, TV episode lists, show sites, anything yt-dlp lists) each answer for the
// addresses they know and pass others on with ErrNotPlaylist; Listers asks them in order. The Store
// keeps what was listed for an hour under a short random id, so the window and the browser can
// refer to a list. Quality rows and the plan that turns a pick into downloads are in quality.hpp.
#pragma once

#include "playlist/episodes.hpp"
#include "playlist/feed.hpp"
#include "playlist/list.hpp"
#include "playlist/music.hpp"
#include "playlist/quality.hpp"
#include "playlist/showsite.hpp"
#include "playlist/ytdlp_lister.hpp"
