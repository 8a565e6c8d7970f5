// The sheet over the download list: which one is shown, and how reading a playlist settles it.
#include <atomic>

#include "app/app.hpp"
#include "app/bind.hpp"
#include "playlist/list.hpp"

namespace zorv::app {

namespace {
// Reading ids come from one counter for the whole process; the first is "reading-1".
std::atomic<uint64_t> readings{0};
}  // namespace

Sheet App::currentSheet() {
  std::lock_guard lock(mu_);
  return sheet_;
}

void App::showSheet(std::string kind, std::string id, std::string reading, std::string error) {
  Sheet s{std::move(kind), std::move(id), std::move(reading), std::move(error)};
  {
    std::lock_guard lock(mu_);
    sheet_ = s;
  }
  emit("sheet:changed", s);
  show();
}

void App::closeSheet(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (sheet_.ID != id) return;
    sheet_ = Sheet{};
  }
  emit("sheet:changed", Sheet{});
}

void App::ShowPlaylist(const std::string& id) { showSheet("playlist", id, "", ""); }

void App::ShowLinks(std::string_view id) { showSheet("links", std::string(id), "", ""); }

std::function<void(const std::string&, const base::Error&)> App::ReadPlaylist(
    std::string_view address) {
  std::string id = "reading-" + std::to_string(++readings);
  Sheet reading{"playlist", id, std::string(address), ""};
  showSheet(reading.Kind, reading.ID, reading.Reading, "");
  std::weak_ptr<App> weak = weak_from_this();
  return [weak, reading](const std::string& listed, const base::Error& err) {
    if (auto a = weak.lock()) a->settleReading(reading, listed, err);
  };
}

void App::settleReading(const Sheet& reading, const std::string& id, const base::Error& err) {
  Sheet next;
  if (base::Is(err, playlist::ErrNotPlaylist)) {
    next = Sheet{};
  } else if (err) {
    next = Sheet{"playlist", reading.ID, reading.Reading, err.Message()};
  } else {
    next = Sheet{"playlist", id, "", ""};
  }
  {
    std::lock_guard lock(mu_);
    if (sheet_.ID != reading.ID) return;
    sheet_ = next;
  }
  emit("sheet:changed", next);
  if (!next.Kind.empty()) show();
}

void App::bindSystem() {
  bind::Table t([this] { return service(); });
  t.Plain("Sheet", [this](const base::Context&) { return currentSheet(); });
  t.Plain("CloseSheet", [this](const base::Context&, std::string id) { closeSheet(id); });
  Bind("SystemService", t.Take());
}

}  // namespace zorv::app
