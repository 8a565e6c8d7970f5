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

// The program's one table of file extensions and media types serves four callers, each reading
// only the rows meant for it.
enum class MediaTypeUse {
  kServe,    // the type a file is served with, by its extension (other extensions: none)
  kName,     // the extension a name gets for a Content-Type that has none
  kDesktop,  // the desktop's MIME type of an extension, to find its default program
  kPage,     // the type a file of the window's page is served with (text with its charset)
};

// The media type of a file extension (".mp4"; compared lower-cased) for the use; "" when the
// table has none.
std::string_view TypeOfExtension(std::string_view extension, MediaTypeUse use);

// The extension (with its dot) of a media type ("video/mp4"; compared lower-cased, without
// parameters) for the use; "" when the table has none.
std::string_view ExtensionOfType(std::string_view type, MediaTypeUse use);

}  // namespace zorv::base
