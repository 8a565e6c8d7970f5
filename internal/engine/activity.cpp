// Activity lines: what happened to a download, in the user's words, kept in memory only.
#include "base/utf8.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

namespace {
constexpr size_t kMaxSaidBytes = 400;
constexpr size_t kMaxSaid = 60;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

void Engine::entry::say(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return;
  std::string line;
  if (text.size() > kMaxSaidBytes) {
    // Cut between characters, never inside one.
    line = std::string(base::CutUTF8(text, kMaxSaidBytes)) + "…";
  } else {
    line = std::string(text);
  }
  said.push_back(Said{base::Time::Now(), std::move(line)});
  while (said.size() > kMaxSaid) said.pop_front();
}

base::Result<std::vector<Said>> Engine::Activity(std::string_view id) const {
  std::lock_guard lock(mu_);
  Entry e = find(id);
  if (!e) return base::Fail(ErrNoSuchDownload);
  return std::vector<Said>(e->said.begin(), e->said.end());
}

}  // namespace zorv::engine
