// Link sets kept for the window and the browser, looks at single addresses, and downloading a
// pick of a set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "cookies/cookies.hpp"
#include "engine/engine.hpp"
#include "links/links.hpp"
#include "net/net.hpp"
#include "protocol/protocol.hpp"
#include "service/settings.hpp"

namespace zorv::service {

inline const base::Error ErrLinksGone =
    base::New("those links are gone; open them again from their page");

// The answer of DownloadLinks.
struct LinksAdded {
  int64_t Added = 0;
  int64_t Already = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("added", &LinksAdded::Added), F("already", &LinksAdded::Already));
  }
};

// What one address is, asked as a browser would: a HEAD request, then a one-byte GET; only web
// addresses are asked. Of the page's headers only its user agent and referrer are sent.
protocol::Look LookAt(const base::Context& ctx, const net::Client& client, std::string_view address,
                      const std::map<std::string, std::string>& headers,
                      const std::vector<cookies::Cookie>& cookies);

// The client options of looks: ten seconds per request.
net::Options LookClient();

class Links final : public protocol::Links {
 public:
  // tasks: the group the looks of LookAtLinks run on besides the calling task.
  Links(std::shared_ptr<engine::Engine> engine, Settings& settings, base::Tasks& tasks,
        base::Logger log);

  links::Set KeepLinks(links::Set set) override;
  // The links of a pasted text, kept as a set.
  base::Result<links::Set> LinksFromText(std::string_view text);
  base::Result<links::Set> Get(std::string_view id);
  // Per link of the set: whether the download list holds it.
  base::Result<std::vector<bool>> LinksHave(std::string_view id);
  // The links at the indexes after looking at them, with the context's error when it ended.
  [[nodiscard]] std::pair<std::vector<links::Link>, base::Error> LookAtLinks(
      const base::Context& ctx, std::string_view id, const std::vector<int64_t>& indexes);
  protocol::Look LookUp(const base::Context& ctx, std::string_view address,
                        const std::map<std::string, std::string>& headers,
                        const std::vector<cookies::Cookie>& cookies) override;
  base::Result<LinksAdded> DownloadLinks(std::string_view id, links::Choice choice);

  // At most this many looks of one LookAtLinks run at once.
  static constexpr int kLooksAtOnce = 4;

 private:
  const std::shared_ptr<engine::Engine> engine_;
  Settings& settings_;
  base::Tasks& tasks_;
  const base::Logger log_;
  links::Store links_;
};

}  // namespace zorv::service
