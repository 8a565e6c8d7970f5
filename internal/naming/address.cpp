#include "naming/address.hpp"

#include "base/mediatype.hpp"
#include "base/trim.hpp"
#include "naming/patterns.hpp"
#include "naming/safe.hpp"

namespace zorv::naming {

using detail::patterns;

std::string FromContentDisposition(std::string_view header) {
  if (header.empty()) return {};
  // The name is outside text: Safe keeps a hostile "../../x" or "C:\x" from naming a path.
  if (auto parsed = base::ParseMediaType(header)) {
    auto it = parsed->params.find("filename");
    return it == parsed->params.end() ? std::string() : Safe(it->second, "");
  }
  std::string value;
  if (!RE2::PartialMatch(header, patterns().filename_param, &value)) return {};
  return Safe(base::Trim(base::TrimSpace(value), "\""), "");
}

}  // namespace zorv::naming
