// Media types with parameters (Content-Type, Content-Disposition) as RFC 2045 and RFC 2183 write
// them, with RFC 2231 extended ("name*=utf-8''a%20b") and continued ("name*0=", "name*1=")
// parameters decoded into their plain names.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::base {

struct MediaType {
  std::string type;                           // lower case, such as "text/plain" or "attachment"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses "type/subtype; name=value; ...". A trailing ";" is allowed; a repeated parameter with a
// different value, a bad type or a bad parameter is an error. An extended parameter in a charset
// other than UTF-8 or US-ASCII is left out (the plain one of the same name stays).
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace zorv::base
