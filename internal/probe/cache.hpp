// A small cache of recent answers by text key: an entry is fresh for ten minutes, and a store
// into a full cache first makes room by dropping stale entries, then others.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/blocking.hpp"
#include "base/time.hpp"

namespace zorv::probe::detail {

inline constexpr auto kFreshFor = std::chrono::seconds(600);
inline constexpr size_t kCacheMax = 200;

template <class T>
class cache {
 public:
  // The value stored under key when it is at most ten minutes old at `now`.
  std::optional<T> get(const std::string& key, base::Clock::time_point now) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || now - it->second.at > kFreshFor) return std::nullopt;
    return it->second.value;
  }

  // Stores value under key at `now`, replacing an entry of the same key; a cache that already
  // holds kCacheMax entries drops every stale one and, only when that is not enough, fresh ones
  // (in no particular order) until fewer than kCacheMax remain.
  void put(const std::string& key, T value, base::Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (items_.size() >= kCacheMax) {
      std::erase_if(items_, [&](const auto& item) { return now - item.second.at > kFreshFor; });
      for (auto it = items_.begin(); it != items_.end() && items_.size() >= kCacheMax;) {
        it = items_.erase(it);
      }
    }
    items_.insert_or_assign(key, cached{std::move(value), now});
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct cached {
    T value;
    base::Clock::time_point at;
  };
  mutable base::Mutex mu_;
  std::unordered_map<std::string, cached> items_;
};

}  // namespace zorv::probe::detail
