#include "engine/saver.hpp"

#include <mutex>
#include <utility>

#include "base/json.hpp"

namespace zorv::engine {

namespace detail {

std::string savedItem(const Download& saved) {
  std::string text = base::json::MarshalIndent(saved);
  // An item of the array sits one level deeper: every line after the first gains two spaces.
  // Strings never hold a raw line break, so each one is a line break of the layout.
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string savedArray(const std::vector<const std::string*>& items) {
  std::string out;
  savedArray(items, &out);
  return out;
}

void savedArray(const std::vector<const std::string*>& items, std::string* out) {
  out->clear();
  if (items.empty()) {
    *out = base::json::MarshalIndent(std::vector<Download>());
    return;
  }
  size_t size = 4;
  for (const std::string* item : items) size += item->size() + 4;
  out->reserve(size);
  *out += "[\n  ";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) *out += ",\n  ";
    *out += *items[i];
  }
  *out += "\n]";
}

}  // namespace detail

Saver::Saver(std::shared_ptr<Store> store, base::Logger log, Snapshot snapshot,
             base::Duration pause)
    : store_(std::move(store)),
      log_(std::move(log)),
      snapshot_(std::move(snapshot)),
      pause_(pause) {}

Saver::~Saver() { Stop(); }

void Saver::Start(std::function<void()> on_start) {
  thread_ = std::thread([this, on_start = std::move(on_start)] {
    if (on_start) on_start();
    while (dirty_.Recv()) {
      // The save answers the requests made until now. A waiter's save written during the pause
      // answers them too, and then this one is not written: a burst of claims keeps the list on
      // disk by itself. Requests made meanwhile have put a token in dirty_ for the next turn.
      uint64_t asked = 0;
      {
        std::lock_guard lock(asked_mu_);
        asked = asked_;
      }
      pause();
      save(asked);
    }
  });
}

uint64_t Saver::Mark() {
  uint64_t asked = 0;
  {
    std::lock_guard lock(asked_mu_);
    asked = ++asked_;
  }
  dirty_.TrySend(1);
  return asked;
}

void Saver::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  dirty_.Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Saver::SaveNow() {
  uint64_t asked = 0;
  {
    std::lock_guard lock(asked_mu_);
    asked = ++asked_;
  }
  save(asked);
}

void Saver::WaitFor(uint64_t request) { save(request); }

bool Saver::answered(uint64_t asked) {
  std::lock_guard lock(asked_mu_);
  return written_ >= asked;
}

void Saver::pause() {
  std::optional<base::MonoClock::time_point> last;
  {
    std::lock_guard lock(save_mu_);
    last = last_start_;
  }
  if (!last) return;
  // Marks that come meanwhile wait in dirty_: the save after the pause takes its snapshot later.
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait_until(lock, *last + pause_, [this] { return stopping_; });
}

void Saver::save(uint64_t asked) {
  // A request answered already needn't wait for a save under way, which took its snapshot later.
  if (answered(asked)) return;
  std::lock_guard save_lock(save_mu_);
  // Every request numbered up to answers is older than the snapshot taken below.
  uint64_t answers = 0;
  {
    std::lock_guard lock(asked_mu_);
    if (written_ >= asked) return;
    answers = asked_;
  }
  last_start_ = base::MonoClock::now();
  Taken taken =
      snapshot_(Seen{.Keys = keys_, .Newest = newest_}, [this](const void* key, uint64_t version) {
        auto it = cache_.find(key);
        return it != cache_.end() && it->second.version == version;
      });
  if (store_) {
    encode(taken);
    if (base::Error err = store_->SaveText(text_)) {
      log_.Error("couldn't save the download list", {{"err", err}});
    }
  }
  std::lock_guard lock(asked_mu_);
  written_ = answers;
}

void Saver::encode(Taken& taken) {
  if (taken.Whole) {
    ++pass_;
    keys_.clear();
    order_.clear();
    for (Record& r : taken.Records) {
      auto [it, added] = cache_.try_emplace(r.Key);
      Cached& slot = it->second;
      if (r.Saved || added) {
        slot.version = r.Version;
        slot.text = r.Saved ? detail::savedItem(*r.Saved) : std::string();
      }
      slot.pass = pass_;
      keys_.push_back(r.Key);
      order_.push_back(&slot);
    }
    // Records no longer listed are forgotten, so a key is never matched after its record is gone.
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.pass != pass_; });
  } else {
    for (Record& r : taken.Records) {
      Cached& slot = *order_.at(r.Place);
      slot.version = r.Version;
      slot.text = detail::savedItem(*r.Saved);
    }
  }
  newest_ = taken.Newest;
  std::vector<const std::string*> items;
  items.reserve(order_.size());
  for (const Cached* slot : order_) items.push_back(&slot->text);
  detail::savedArray(items, &text_);
}

}  // namespace zorv::engine
