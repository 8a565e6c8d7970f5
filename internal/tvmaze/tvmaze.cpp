/*
 * Looks up one show by name and returns it with its episodes from a single request. The answer is
 * gathered in memory, its status is judged first, and only a 200 body is decoded, through two
 * private types that mirror the JSON's nesting, into the public Show.
 */
#include "tvmaze/tvmaze.hpp"

#include "base/format.hpp"
#include "web/url.hpp"

namespace zorv::tvmaze {

namespace {

using namespace std::chrono_literals;
constexpr base::Duration kRequestLimit = 15s;

struct embedded {
  std::vector<Episode> episodes;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("episodes", &embedded::episodes));
  }
};

struct answer {
  std::string name;
  embedded _embedded;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("name", &answer::name), F("_embedded", &answer::_embedded));
  }
};

}  // namespace

base::Result<Show> Client::Find(const base::Context& ctx, std::string_view name) const {
  // A Base ending in "//" loses both slashes, so the path appended below starts with exactly one.
  std::string base(Base.empty() ? kPublicTVmaze : std::string_view(Base));
  while (base.ends_with('/')) base.pop_back();
  net::Request request;
  // Encoding keeps a name holding "&" or spaces inside the q value.
  request.url = base + "/singlesearch/shows?" +
                web::EncodeQuery(web::Values{{"embed", {"episodes"}}, {"q", {std::string(name)}}});
  request.headers.Set("Accept", "application/json");
  request.max_body = kMaxAnswer;
  request.timeout = kRequestLimit;
  std::shared_ptr<const net::Client> client =
      HTTP ? HTTP : std::make_shared<const net::Client>(net::Options{.timeout = kRequestLimit});

  std::string body;
  base::Result<net::Response> head = client->Stream(
      ctx, request, [](const net::Response& h) { return h.status == 200; },
      [&](std::string_view data) {
        body.append(data);
        return true;
      });
  if (!head) return base::Fail(head.error());
  // Tested before the general check so callers can tell an unknown show from a failed request.
  if (head->status == 404) return base::Fail(ErrNoSuchShow);
  if (head->status != 200) {
    // A 503 without reason text takes the standard wording for its code.
    std::string reason =
        head->reason.empty() ? std::string(net::StatusText(head->status)) : head->reason;
    return base::Fail(base::Errorf("TVmaze answered %d %s", head->status, reason));
  }
  answer a;
  if (base::Error err = base::json::Unmarshal(body, &a)) return base::Fail(err);
  return Show{a.name, std::move(a._embedded.episodes)};
}

}  // namespace zorv::tvmaze
