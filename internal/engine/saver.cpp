#include "engine/saver.hpp"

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
  if (items.empty()) return base::json::MarshalIndent(std::vector<Download>());
  size_t size = 4;
  for (const std::string* item : items) size += item->size() + 4;
  std::string out;
  out.reserve(size);
  out += "[\n  ";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ",\n  ";
    out += *items[i];
  }
  out += "\n]";
  return out;
}

}  // namespace detail

Saver::Saver(std::shared_ptr<Store> store, base::Logger log, Snapshot snapshot)
    : store_(std::move(store)), log_(std::move(log)), snapshot_(std::move(snapshot)) {}

Saver::~Saver() { Stop(); }

void Saver::Start(std::function<void()> on_start) {
  thread_ = std::thread([this, on_start = std::move(on_start)] {
    if (on_start) on_start();
    while (dirty_.Recv()) SaveNow();
  });
}

void Saver::Mark() { dirty_.TrySend(1); }

void Saver::Stop() {
  dirty_.Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Saver::SaveNow() {
  std::lock_guard save_lock(save_mu_);
  std::vector<Record> records = snapshot_([this](const void* key, uint64_t version) {
    auto it = cache_.find(key);
    return it != cache_.end() && it->second.version == version;
  });
  if (!store_) return;
  std::string text = encode(records);
  if (base::Error err = store_->SaveText(text)) {
    log_.Error("couldn't save the download list", {{"err", err}});
  }
}

std::string Saver::encode(std::vector<Record>& records) {
  std::unordered_map<const void*, Cached> next;
  next.reserve(records.size());
  std::vector<const std::string*> items;
  items.reserve(records.size());
  for (Record& r : records) {
    Cached& slot = next[r.Key];
    auto old = cache_.find(r.Key);
    if (!r.Saved && old != cache_.end()) {
      slot = std::move(old->second);
    } else {
      slot.version = r.Version;
      slot.text = r.Saved ? detail::savedItem(*r.Saved) : std::string();
    }
    items.push_back(&slot.text);
  }
  std::string text = detail::savedArray(items);
  // Records no longer listed are forgotten, so a key is never matched after its record is gone.
  cache_ = std::move(next);
  return text;
}

}  // namespace zorv::engine
