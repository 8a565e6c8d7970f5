/*
 * Turns the node's events into push notifications for its peers. Tell asks wanted for each peer,
 * then either pushes the event on a task of its own or adds it to the peer's list in pending_,
 * where the first event starts a timer. When the timer runs out, flush takes the list and pushes
 * it as one notification. Tell and the timers share pending_ under mu_, and Close ends all the
 * tasks.
 */
#include "relay/notify.hpp"

#include <utility>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace zorv::relay {

namespace {

constexpr base::Duration kPushWithin = std::chrono::seconds(30);
constexpr size_t kShortName = 80;
constexpr size_t kShownNames = 3;

}  // namespace

// A kind that isn't listed here is gathered.
bool alone(EventKind kind) {
  return kind == EventKind::kDeviceJoined || kind == EventKind::kDeviceRemoved ||
         kind == EventKind::kDiskFull;
}

namespace detail {

bool wanted(const Peer& peer, const Event& e) {
  if (!peer.Notify || peer.Notify->Subscription.Endpoint.empty()) return false;
  const NotifyEvents& chose = peer.Notify->Events;
  // An event without a sender has an empty From and so matches no peer's ID.
  bool sent_it = e.From == peer.ID;
  switch (e.Kind) {
    case EventKind::kDownloadFinished:
      return chose.Sent && sent_it;
    case EventKind::kDownloadFailed:
      // A failure also reaches the device that sent the download if it follows its own downloads,
      // even when it didn't choose failures.
      return chose.Failed || (chose.Sent && sent_it);
    case EventKind::kListNews:
      return chose.News;
    case EventKind::kDeviceJoined:
    case EventKind::kDeviceRemoved:
      // No choice turns these off, but a device isn't told about itself.
      return !sent_it;
    case EventKind::kDiskFull:
      return true;
  }
  // Reached only by a value outside the enum.
  return false;
}

std::string shortName(std::string_view name) {
  if (base::RuneCount(name) <= kShortName) return std::string(name);
  size_t end = 0;
  // Moves end by whole code points, so the cut never splits one: for 81 times "é", at two bytes
  // each, end stops at 158.
  for (size_t n = 0; n < kShortName - 1; n++) end += base::RuneLen(name, end);
  return std::string(name.substr(0, end)) + "…";
}

std::string plural(int64_t count, std::string_view singular, std::string_view many) {
  // Zero takes the plural phrase, as in "0 new downloads".
  if (count == 1) return "1 " + std::string(singular);
  return std::to_string(count) + " " + std::string(many);
}

std::string gigabytes(uint64_t free) {
  // For example, 1610612736 / 1073741824 gives "1.5 GB".
  return base::Sprintf("%.1f GB", static_cast<double>(free) / static_cast<double>(1ull << 30));
}

}  // namespace detail

namespace {

Notification oneEvent(const Event& e) {
  std::string name = detail::shortName(e.Name);
  switch (e.Kind) {
    case EventKind::kDownloadFinished:
      return {"Downloaded", name, "zorv"};
    case EventKind::kDownloadFailed:
      return {"Couldn't download", name, "zorv"};
    case EventKind::kListNews:
      return {"New from " + name, detail::plural(e.New, "new download", "new downloads"), "zorv"};
    case EventKind::kDeviceJoined:
      return {"New device on your account",
              name + " signed in to Zorv Cloud. Not you? Remove it in Zorv's settings.",
              "zorv-security"};
    case EventKind::kDeviceRemoved:
      return {"Device removed", name + " can no longer send to this computer", "zorv-security"};
    case EventKind::kDiskFull:
      return {"Disk nearly full", detail::gigabytes(e.Free) + " left for downloads", "zorv-disk"};
  }
  return {};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // The separator depends on the text so far, so empty parts at the start add no comma.
  for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

}  // namespace

Notification notification(const std::vector<Event>& events) {
  if (events.size() == 1) return oneEvent(events[0]);
  int64_t finished = 0, failed = 0, news = 0;
  for (const Event& e : events) {
    if (e.Kind == EventKind::kDownloadFinished) finished++;
    if (e.Kind == EventKind::kDownloadFailed) failed++;
    // News without a count still stands for one item: events with 0 and 3 add up to 4.
    if (e.Kind == EventKind::kListNews) news += e.New > 0 ? e.New : 1;
  }
  std::vector<std::string> title;
  if (finished > 0) {
    title.push_back(detail::plural(finished, "download finished", "downloads finished"));
  }
  if (failed > 0) title.push_back(detail::plural(failed, "download failed", "downloads failed"));
  if (news > 0) title.push_back(base::Sprintf("%d new from subscriptions", news));
  std::vector<std::string> names;
  // Names follow the order of arrival and repeats are kept, so five events show three names "and 2
  // more".
  for (size_t i = 0; i < events.size() && i < kShownNames; i++) {
    names.push_back(detail::shortName(events[i].Name));
  }
  std::string body = joined(names);
  if (events.size() > kShownNames) {
    body += base::Sprintf(" and %d more", events.size() - kShownNames);
  }
  return {joined(title), body, "zorv"};
}

notifier::notifier(relay::Node& node, NotifierOptions options)
    : Node(node), o_(std::move(options)) {}

notifier::~notifier() { Close(); }

std::unique_ptr<notifier> NewNotifier(relay::Node& node, NotifierOptions options) {
  return std::make_unique<notifier>(node, std::move(options));
}

void notifier::Tell(const Event& e) {
  // Held for the whole loop, so a timer that fires early can't flush between the start of its
  // window and the push_back below.
  std::lock_guard lock(mu_);
  std::vector<Peer> peers = Node.Peers();
  for (const Peer& peer : peers) {
    if (!detail::wanted(peer, e)) continue;
    std::string id = peer.ID;
    if (alone(e.Kind)) {
      // Go fails only once the notifier is closed: then nothing more is pushed.
      (void)tasks_.Go([this, id, n = notification({e})] { push(id, n); });
      continue;
    }
    std::vector<Event>& gathered = pending_[id];
    // flush erases the entry, so an empty list means that no window is open for this device.
    if (gathered.empty()) {
      bool started = tasks_.Go([this, id] {
        // A false return means the notifier is ending, and what was gathered is dropped.
        if (o_.Sleep(tasks_.Context(), o_.Wait)) flush(id);
      });
      if (!started) return;
    }
    gathered.push_back(e);
  }
}

void notifier::flush(const std::string& id) {
  std::vector<Event> gathered;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    gathered = std::move(it->second);
    pending_.erase(it);
  }
  if (!gathered.empty()) push(id, notification(gathered));
}

void notifier::push(const std::string& id, const Notification& n) {
  // Derived from the tasks' context, so Close also ends a push in flight.
  auto [ctx, cancel] = base::WithTimeout(tasks_.Context(), kPushWithin);
  if (base::Error err = Node.push(ctx, id, n)) {
    Node.log().Warn("couldn't send a notification", {{"device", id}, {"err", err}});
  }
  cancel();
}

void notifier::Close() {
  // New tasks are shut out first, then the running ones are cancelled and waited for. mu_ isn't
  // taken here, because a flush being waited for may need it.
  tasks_.Close();
  tasks_.Cancel();
  // With the background context the wait returns only once every task has ended.
  (void)tasks_.Wait(base::Context());
}

}  // namespace zorv::relay
