// Small pieces shared by the embed reader and the web player client.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace zorv::spotify::detail {

// A picture as Spotify's answers list them.
struct picture {
  std::string url;
  double width = 0;
  double height = 0;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("url", &picture::url), F("width", &picture::width),
                           F("height", &picture::height));
  }
};

// An address from outside that may be fetched later: http and https only, else "".
std::string fetchable(std::string_view address);

// Among pictures with an http or https address, the first with the greatest width.
template <class P, class W>
std::string largest(const std::vector<P>& pictures, W width) {
  const P* best = nullptr;
  for (const P& p : pictures) {
    if (fetchable(p.url).empty()) continue;
    if (best == nullptr || width(p) > width(*best)) best = &p;
  }
  return best == nullptr ? "" : best->url;
}

inline std::string largest(const std::vector<picture>& pictures) {
  return largest(pictures, [](const picture& p) { return p.width; });
}

// The part of a URI after its last ":" (the whole text when it has none).
std::string afterLastColon(const std::string& uri);

std::string join(const std::vector<std::string>& items, std::string_view sep);

std::string trimmed(std::string_view s);

}  // namespace zorv::spotify::detail
