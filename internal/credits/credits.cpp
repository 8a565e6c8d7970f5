/*
 * Hands out the fixed texts about the program; only Load has work that can fail, as it parses
 * JSON, and it names that step in its error.
 */
#include "credits/credits.hpp"

namespace zorv::credits {

base::Result<Notices> Load() {
  Notices n;
  if (base::Error err = base::json::Unmarshal(detail::document(), &n)) {
    return std::unexpected(base::Wrap(err, "reading the open-source notices"));
  }
  return n;
}

std::string_view License() { return detail::agreement(); }

Author TheAuthor() { return Author{ZORV_AUTHOR_NAME, ZORV_AUTHOR_PAGE}; }

std::string_view FirefoxAddonPage() { return ZORV_FIREFOX_ADDON_PAGE; }

}  // namespace zorv::credits
