// A small client of a TMDB-style TV interface: a show with its seasons, and a season with its
// episodes. The interface's address is the one the page used, query included (it may carry the
// site's key), so requests keep that query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "net/net.hpp"

namespace zorv::tmdb {

// One episode. TVmaze's episodes are carried in the same record.
struct Episode {
  int64_t Season = 0;
  int64_t Number = 0;
  std::string Name;
  int64_t Runtime = 0;  // whole minutes
  std::string AirDate;  // "2024-03-01"

  // The air date is a date (midnight UTC) that is not after now.
  bool Aired(base::Time now) const;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("season_number", &Episode::Season),
                           F("episode_number", &Episode::Number), F("name", &Episode::Name),
                           F("runtime", &Episode::Runtime), F("air_date", &Episode::AirDate));
  }
};

struct Season {
  int64_t Number = 0;
  std::string Name;
  int64_t Count = 0;
  std::vector<Episode> Episodes;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("season_number", &Season::Number), F("name", &Season::Name),
                           F("episode_count", &Season::Count), F("episodes", &Season::Episodes));
  }
};

struct Show {
  int64_t ID = 0;
  std::string Name;
  std::vector<Season> Seasons;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("id", &Show::ID), F("name", &Show::Name),
                           F("seasons", &Show::Seasons));
  }
};

// Answers are read from at most this many bytes.
inline constexpr int64_t kMaxAnswer = 4 << 20;

class Client {
 public:
  std::string Address;  // the interface's address as the page used it, query included
  std::shared_ptr<const net::Client> HTTP;  // none: a new client with a 15-second limit

  // "/3/tv/<id>".
  base::Result<tmdb::Show> Show(const base::Context& ctx, int64_t id) const;
  // "/3/tv/<id>/season/<n>"; episodes without a season number get n.
  base::Result<tmdb::Season> Season(const base::Context& ctx, int64_t id, int64_t number) const;

 private:
  base::Error get(const base::Context& ctx, const std::string& path, std::string* body) const;
};

}  // namespace zorv::tmdb
