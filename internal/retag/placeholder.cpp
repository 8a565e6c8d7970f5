/*
 * Tests a tag value against one case-insensitive pattern anchored at both ends, compiled on first
 * use and then shared; empty or blank values don't match.
 */
#include "retag/placeholder.hpp"

#include <re2/re2.h>

namespace zorv::retag {
namespace {

const RE2& placeholderPattern() {
  static const RE2 pattern(
      R"((?i)^\s*(<?unknown( artist| title)?>?|various artists|artist|title|untitled|no title|)"
      R"(audio ?track( ?\d+)?|track ?\d+|piste ?\d+|titel ?\d+|pista ?\d+|faixa ?\d+)\s*$)");
  return pattern;
}

}  // namespace

bool Placeholder(std::string_view value) { return RE2::PartialMatch(value, placeholderPattern()); }

}  // namespace zorv::retag
