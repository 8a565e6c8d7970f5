// The sheet over the download list: which one is shown, and how reading a playlist settles it.
#include <atomic>

#include "app/app.hpp"
#include "bind/bind.hpp"
#include "playlist/list.hpp"

namespace zorv::app {

namespace {
// Reading ids come from one counter for the whole process; the first is "reading-1".
std::atomic<uint64_t> readings{0};
}  // namespace

Sheet sheets::currentSheet() {
  std::lock_guard lock(mu_);
  return sheet_;
}

void sheets::showSheet(std::string kind, std::string id, std::string reading, std::string error) {
  Sheet s{std::move(kind), std::move(id), std::move(reading), std::move(error)};
  {
    std::lock_guard lock(mu_);
    sheet_ = s;
  }
  app_.emit<"sheet:changed">(s);
  app_.windows().show();
}

void sheets::closeSheet(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (sheet_.ID != id) return;
    sheet_ = Sheet{};
  }
  app_.emit<"sheet:changed">(Sheet{});
}

void sheets::ShowPlaylist(const std::string& id) { showSheet("playlist", id, "", ""); }

std::function<void(const std::string&, const base::Error&)> sheets::readPlaylist(
    std::string_view address) {
  std::string id = "reading-" + std::to_string(++readings);
  Sheet reading{"playlist", id, std::string(address), ""};
  showSheet(reading.Kind, reading.ID, reading.Reading, "");
  // The reading may outlive the window: its end reaches the sheet only while the App lives.
  std::weak_ptr<App> weak = app_.weak_from_this();
  return [weak, this, reading](const std::string& listed, const base::Error& err) {
    if (auto a = weak.lock()) settleReading(reading, listed, err);
  };
}

void sheets::settleReading(const Sheet& reading, const std::string& id, const base::Error& err) {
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
  app_.emit<"sheet:changed">(next);
  if (!next.Kind.empty()) app_.windows().show();
}

void App::ShowLinks(std::string_view id) { sheet_->showSheet("links", std::string(id), "", ""); }

std::function<void(const std::string&, const base::Error&)> App::ReadPlaylist(
    std::string_view address) {
  return sheet_->readPlaylist(address);
}

void App::bindSystem() {
  bind::Table t([this] { return service(); });
  t.Plain("Sheet", [this](const base::Context&) { return sheet_->currentSheet(); });
  t.Plain("CloseSheet", [this](const base::Context&, std::string id) { sheet_->closeSheet(id); });
  Bind("SystemService", t.Take());
}

}  // namespace zorv::app
