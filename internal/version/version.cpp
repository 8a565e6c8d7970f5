/*
 * Turns two build macros into the version text and the packaged switch, through functions that
 * take any text.
 */
#include "version/version.hpp"

#ifndef ZORV_VERSION_TEXT
#define ZORV_VERSION_TEXT ""
#endif
#ifndef ZORV_PACKAGED_TEXT
#define ZORV_PACKAGED_TEXT ""
#endif

namespace zorv::version {

namespace detail {

std::string versionOr(std::string_view text) { return text.empty() ? "dev" : std::string(text); }

bool packaged(std::string_view text) { return text == "true"; }

}  // namespace detail

const std::string& String() {
  // Built once, on the first call, so the returned reference stays good for later callers.
  static const std::string text = detail::versionOr(ZORV_VERSION_TEXT);
  return text;
}

bool IsPackaged() { return detail::packaged(ZORV_PACKAGED_TEXT); }

}  // namespace zorv::version
