// The one way the listers fetch: every request has a whole-request time limit, and a body is read
// only when its answer's head is wanted, never past the request's max_body.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "net/net.hpp"

namespace zorv::playlist::detail {

// The given client, or a new one with that time limit.
std::shared_ptr<const net::Client> clientOr(std::shared_ptr<const net::Client> given,
                                            base::Duration limit);

// Sends the request. The body is read (a longer one than request.max_body fails with
// net::kTooLarge) only when want(head) is true; otherwise the answer comes back without it.
base::Result<net::Response> fetch(const base::Context& ctx, const net::Client& client,
                                  const net::Request& request,
                                  const std::function<bool(const net::Response&)>& want);

// "404 Not Found": the status code and its reason.
std::string statusText(const net::Response& response);

}  // namespace zorv::playlist::detail
