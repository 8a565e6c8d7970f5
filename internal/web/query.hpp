// Query strings in the form encoding: escaping a value, reading the pairs of a raw query and
// writing pairs back in key order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::web {

using QueryPair = std::pair<std::string, std::string>;

// Unescapes a query component: "+" is a space, %XX a byte; false for a bad escape.
bool QueryUnescape(std::string_view s, std::string* out);

// The text escaped for a query component (a space becomes "+").
std::string QueryEscape(std::string_view text);

// The pairs of a raw query, unescaped, in order ("a=1&b=x+y" gives a 1, b "x y"). Pieces with a
// bad escape or a semicolon are left out.
std::vector<QueryPair> QueryPairs(std::string_view raw);

// The first value of key in a raw query; "" when there is none.
std::string QueryValue(std::string_view raw, std::string_view key);

// The pairs escaped and joined with "&", sorted by key (pairs of one key keep their order).
std::string EncodeQuery(std::vector<QueryPair> pairs);

}  // namespace zorv::web
