// Query strings in the form encoding: escaping a value, reading the pairs of a raw query and
// writing pairs back in key order.
#pragma once

#include <map>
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

// A query's values by key, each key's values in the order written.
using Values = std::map<std::string, std::vector<std::string>>;

// The pairs of a raw query by key ("a=1&b=x+y"), unescaped as QueryPairs does.
Values ParseQuery(std::string_view raw);

// The values in the form encoding ("a=1&b=x+y"), keys in sorted order.
std::string EncodeQuery(const Values& values);

}  // namespace zorv::web
