// Every subscription in memory, kept in subscriptions.json and announced to callbacks after each
// change. Operations hand out copies; any task may call any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "store/store.hpp"
#include "subscriptions/subscription.hpp"

namespace zorv::subscriptions {

class Store {
 public:
  // Reads the file at path (a missing one is an empty list; a damaged one is moved aside and
  // logged). Never fails. A null logger means the program's default logger.
  static std::unique_ptr<Store> Open(std::string path, const base::Logger* log = nullptr);

  // Registers a callback that runs after every change, on the changing task.
  void OnChange(std::function<void()> callback);

  std::vector<Subscription> List() const;
  base::Result<Subscription> Get(const std::string& id) const;
  // The first subscription whose source is exactly this address.
  std::pair<Subscription, bool> Following(const std::string& source) const;
  // Stores a new subscription with a new id, or merges it into the one with the same source
  // (the user's latest choices, unpaused, its keys seen). Returns the stored result and the
  // save error.
  [[nodiscard]] std::pair<Subscription, base::Error> Add(Subscription s);
  // Changes the subscription in place (change must not call back into the store) and saves.
  // ErrNoSuchSubscription when there is none.
  [[nodiscard]] std::pair<Subscription, base::Error> Update(
      const std::string& id, const std::function<void(Subscription&)>& change);
  // Moves the subscriptions of one queue to another; the number moved.
  int MoveQueue(const std::string& from, const std::string& to);
  base::Error Remove(const std::string& id);

 private:
  Store(std::string path, base::Logger log);
  int index(const std::string& id) const;
  // Entered with lock held (which it releases): writes the list and runs the callbacks.
  base::Error saveAndTell(std::unique_lock<base::Mutex>& lock);

  // The file holds one JSON array, [] when there is no subscription.
  store::File<std::optional<std::vector<Subscription>>> file_;
  base::Logger log_;
  mutable base::Mutex mu_;
  std::vector<Subscription> list_;
  std::vector<std::function<void()>> on_change_;
  uint64_t version_ = 0;  // changes made, under mu_

  // Saves may reach the file in another order than the changes were made: a copy older than
  // one already handed to the file is not written, so an older list never replaces a newer one.
  std::mutex save_mu_;
  uint64_t saved_version_ = 0;  // the newest copy handed to the file, under save_mu_
};

}  // namespace zorv::subscriptions
