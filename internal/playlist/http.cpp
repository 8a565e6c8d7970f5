/*
 * Helpers for fetching: they pick a client, stream a response while the caller judges its head,
 * and put a status into words.
 */
#include "playlist/http.hpp"

#include "base/format.hpp"

namespace zorv::playlist::detail {

std::shared_ptr<const net::Client> clientOr(std::shared_ptr<const net::Client> given,
                                            base::Duration limit) {
  if (given) return given;
  return std::make_shared<const net::Client>(net::Options{.timeout = limit});
}

// The body is attached only when the stream ended without error and want accepted the head; a
// refused answer still comes back with its head.
base::Result<net::Response> fetch(const base::Context& ctx, const net::Client& client,
                                  const net::Request& request,
                                  const std::function<bool(const net::Response&)>& want) {
  bool wanted = false;
  std::string body;
  base::Result<net::Response> head = client.Stream(
      ctx, request,
      [&](const net::Response& h) {
        wanted = want(h);
        return wanted;
      },
      [&](std::string_view data) {
        body.append(data);
        return true;
      });
  if (!head) return head;
  if (wanted) head->body = std::move(body);
  return head;
}

std::string statusText(const net::Response& response) {
  std::string reason = response.reason;
  // The server's own phrase comes first; the standard one for the code fills in when it is empty.
  if (reason.empty()) reason = std::string(net::StatusText(response.status));
  return base::Sprintf("%d %s", response.status, reason);
}

}  // namespace zorv::playlist::detail
