// A small client of the public TVmaze interface: a show found by its name, with its episodes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/net.hpp"

namespace zorv::tvmaze {

// "TVmaze knows no such show".
inline const base::Error ErrNoSuchShow = base::New("TVmaze knows no such show");

struct Episode {
  int64_t Season = 0;
  int64_t Number = 0;  // 0 for a special without a number
  std::string Name;
  int64_t Runtime = 0;  // minutes
  std::string AirDate;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("season", &Episode::Season), F("number", &Episode::Number),
                           F("name", &Episode::Name), F("runtime", &Episode::Runtime),
                           F("airdate", &Episode::AirDate));
  }
};

struct Show {
  std::string Name;
  std::vector<Episode> Episodes;  // from the answer's "_embedded"."episodes"
};

// The public interface's address, used when a Client's Base is empty.
inline constexpr std::string_view kPublicTVmaze = "https://api.tvmaze.com";
inline constexpr int64_t kMaxAnswer = 4 << 20;

class Client {
 public:
  std::string Base;                         // empty: the public interface
  std::shared_ptr<const net::Client> HTTP;  // none: a new client with a 15-second limit

  // The show TVmaze finds for the name, with its episodes; ErrNoSuchShow when it finds none.
  base::Result<Show> Find(const base::Context& ctx, std::string_view name) const;
};

}  // namespace zorv::tvmaze
