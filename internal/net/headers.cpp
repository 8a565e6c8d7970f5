/*
 * Keeps header fields in a flat vector, in the order they were added. Lookups scan it with a
 * comparison that ignores ASCII letter case, so repeated names such as Set-Cookie stay separate
 * fields.
 */
#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "net/net.hpp"

namespace zorv::net {

namespace {

bool SameName(std::string_view a, std::string_view b) { return base::AsciiEqualFold(a, b); }

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del must run first, while name still holds its text; the move below gives it away. The new
  // field goes to the end, not into the old one's place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (SameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace zorv::net
