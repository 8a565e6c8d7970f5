// The fields of a listed playlist, its entries and the user's pick that subscriptions read. They
// mirror the list records of the playlist package field for field, so that they can become
// aliases of those records.
#pragma once

#include <string>
#include <vector>

#include "naming/template.hpp"

namespace zorv::subscriptions {

// One entry of a list.
struct Entry {
  std::string URL;
  std::string Title;
  double Duration = 0;   // seconds; 0 when unknown
  std::string ID;        // the source's own id of the entry; may be empty
  bool Waiting = false;  // upcoming or live: not downloadable yet
};

// A list read from its source.
struct Playlist {
  std::string Title;
  std::string Site;
  std::string Page;
  std::vector<Entry> Entries;
  bool NewestFirst = false;
  std::string Feed;
  bool Podcast = false;
};

// The user's pick of how a list's entries become downloads.
struct Choice {
  std::string Quality;
  std::string Directory;
  std::string Queue;
  naming::Template Naming;
  std::string Lyrics;
  std::string Captions;
};

}  // namespace zorv::subscriptions
