// The engine-event follower and the sweep for vanished files: the engine's announcements become
// page events, save dialogs, thumbnails, notifications and tray refreshes.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "engine/engine.hpp"

namespace zorv::app {

namespace {

// What the follower remembers of each download for this run.
struct marks {
  std::set<std::string> done;     // seen finished and told, or finished when following began
  std::set<std::string> expired;  // failed with an expired link at its last event
  std::set<std::string> waiting;  // its link was being refreshed through the page by the user

  void set(std::set<std::string>& m, const std::string& id, bool on) {
    if (on) {
      m.insert(id);
    } else {
      m.erase(id);
    }
  }
  void drop(const std::string& id) {
    done.erase(id);
    expired.erase(id);
    waiting.erase(id);
  }
};

// The page record with the address of the picture the store holds for it.
Download viewWith(const engine::Download& d, const art* pictures) {
  Download v = viewOf(d);
  if (pictures) v.Art = pictures->path(d.ID);
  return v;
}

// The same record as JSON, written straight from the engine's record.
bind::Json<Download> viewText(const engine::Download& d, const art* pictures) {
  return bind::Json<Download>(viewJSON(d, pictures ? pictures->path(d.ID) : std::string()));
}

// The page records of the engine's whole list as one JSON text. The records are written straight
// from the engine's own under its lock, so the list is not copied; whether each finished file is
// gone is asked of the file system once the lock is let go, and set in the text then.
// The records in their short form when short_form (see appendView); "null" for no downloads.
std::string listText(const engine::Engine& eng, const art* pictures, bool short_form) {
  constexpr size_t kArtRoom = 24;  // "/art/", the id and its extension
  size_t room = 2, finished = 0, path_room = 0;
  eng.Each([&](const engine::Download& d) {
    room += viewRoom(d) + kArtRoom + 1;
    if (d.Status == engine::kStatusDone && !d.Path.empty()) {
      finished++;
      path_room += d.Path.size();
    }
  });
  std::string out;
  // The text's pages are touched here rather than under the engine's lock.
  out.resize(room);
  out.clear();
  // Each finished download's gone value in the text (its place, "false" until asked) and its path.
  struct finishedAt {
    size_t gone_at;
    size_t path_at;
    size_t path_size;
  };
  std::vector<finishedAt> done;
  done.reserve(finished);
  std::string paths;
  paths.reserve(path_room);
  out += '[';
  // The art store's lock is taken inside the engine's; the art store never calls the engine.
  eng.Each([&](const engine::Download& d) {
    if (out.size() > 1) out += ',';
    size_t gone_at =
        appendView(out, d, pictures ? pictures->path(d.ID) : std::string(), false, short_form);
    if (d.Status == engine::kStatusDone && !d.Path.empty()) {
      done.push_back({gone_at, paths.size(), d.Path.size()});
      paths += d.Path;
    }
  });
  if (out.size() == 1) return "null";
  out += ']';

  std::vector<size_t> gone;
  std::string path;
  for (const auto& f : done) {
    path.assign(paths, f.path_at, f.path_size);
    if (pathGone(path)) gone.push_back(f.gone_at);
  }
  if (gone.empty()) return out;
  constexpr std::string_view kFalse = "false";
  std::string text;
  text.reserve(out.size());
  size_t from = 0;
  for (size_t at : gone) {
    text.append(out, from, at - from);
    text += "true";
    from = at + kFalse.size();
  }
  text.append(out, from);
  return text;
}

bind::Json<std::vector<Download>> viewsText(const engine::Engine& eng, const art* pictures) {
  return bind::Json<std::vector<Download>>(listText(eng, pictures, false));
}

}  // namespace

void App::follow(std::shared_ptr<::zorv::service::Service> svc, engine::Engine::Subscriber sub) {
  auto arrived = [weak = weak_from_this()](const std::string& id) {
    if (auto a = weak.lock()) a->artArrived(id);
  };
  auto pictures = artStore();
  auto want = [&](const engine::Download& d) {
    if (pictures) pictures->want(d, arrived);
  };

  marks m;
  for (const auto& d : svc->Engine->List()) {
    m.set(m.done, d.ID, d.Status == engine::kStatusDone);
    m.set(m.expired, d.ID, d.Expired);
    if (d.Status == engine::kStatusPending) saves_->show(d.ID);
    want(d);
  }
  if (tray_) tray_->changed();

  int64_t dropped = sub.Dropped ? sub.Dropped->load() : 0;
  while (auto event = sub.Events->Recv(life_)) {
    // Events the engine could not queue for us leave the page's list wrong: send it whole.
    int64_t now_dropped = sub.Dropped ? sub.Dropped->load() : 0;
    bool lost = now_dropped != dropped;
    dropped = now_dropped;
    if (lost || event->Kind == engine::kEventReset) {
      if (service()) emit<"downloads:reset">(viewsText(*svc->Engine, pictures.get()));
      if (tray_) tray_->changed();
      if (event->Kind == engine::kEventReset) continue;
    }
    const engine::Download& d = event->Download;
    if (event->Kind == engine::kEventRemoved) {
      m.drop(d.ID);
      saves_->close(d.ID);
      if (pictures) pictures->forget(d.ID);
      emit<"downloads:removed">(d.ID);
      if (tray_) tray_->changed();
      continue;
    }

    emit<"downloads:changed">(viewText(d, pictures.get()));
    want(d);
    if (event->Kind == engine::kEventAdded && d.Status == engine::kStatusPending) {
      saves_->show(d.ID);
    } else if (d.Status != engine::kStatusPending) {
      saves_->close(d.ID);
    }

    bool expired_now = d.Status == engine::kStatusError && d.Expired;
    if (expired_now && !m.expired.contains(d.ID) && !m.waiting.contains(d.ID)) {
      if (svc->Settings().Config().Notify) send(expiredNotice(d));
    }
    m.set(m.expired, d.ID, expired_now);
    m.set(m.waiting, d.ID, d.Relinking == "you");

    if (d.Status == engine::kStatusDone && !m.done.contains(d.ID) &&
        d.Check.Result != engine::kCheckLooking) {
      m.done.insert(d.ID);
      if (svc->Settings().Config().Notify) notifyFinished(d);
    }
    if (tray_) tray_->changed();
  }
  sub.End();
}

void App::sweepGone() {
  std::map<std::string, bool> previous;
  while (base::Sleep(life_, options_.SweepEvery)) {
    auto svc = service();
    if (!svc) continue;
    std::map<std::string, bool> fresh;
    for (const auto& d : (*svc)->Engine->List()) {
      if (d.Status != engine::kStatusDone || d.Path.empty()) continue;
      bool gone = fileGone(d);
      fresh[d.ID] = gone;
      auto it = previous.find(d.ID);
      if ((it == previous.end() && gone) || (it != previous.end() && it->second != gone)) {
        emit<"downloads:changed">(viewText(d, artStore().get()));
      }
    }
    previous = std::move(fresh);
  }
}

Download App::view(const engine::Download& d) { return viewWith(d, artStore().get()); }

std::vector<Download> App::views(const std::vector<engine::Download>& list) {
  std::vector<Download> out;
  out.reserve(list.size());
  auto pictures = artStore();
  for (const auto& d : list) out.push_back(viewWith(d, pictures.get()));
  return out;
}

ShortViews App::shortViews(const engine::Engine& eng) {
  return {listText(eng, artStore().get(), true)};
}

void App::artArrived(const std::string& id) {
  auto svc = service();
  if (!svc) return;
  auto d = (*svc)->Engine->Get(id);
  if (!d) return;
  emit<"downloads:changed">(viewText(*d, artStore().get()));
}

std::shared_ptr<art> App::artStore() {
  std::lock_guard lock(mu_);
  return art_;
}

}  // namespace zorv::app
