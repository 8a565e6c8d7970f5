// Stand-ins until the desktop's notification service and tray are wired: notices are logged as
// not shown and no tray icon is made.
#include "base/log.hpp"
#include "ui/notify.hpp"
#include "ui/tray.hpp"

namespace zorv::ui {
namespace {

class loggedNotifier final : public Notifier {
 public:
  void Register(std::vector<NoticeCategory>) override {}
  void Send(Notice notice) override {
    base::Logger::Default().Info("notification not shown", {{"id", notice.ID}});
  }
  void OnResponse(std::function<void(const NoticeResponse&)>) override {}
  void Close() override {}
};

}  // namespace

std::unique_ptr<Notifier> NewNotifier(const std::string&) {
  return std::make_unique<loggedNotifier>();
}

base::Result<std::unique_ptr<Tray>> NewTray(Shell&, const std::string&) {
  return base::Fail(base::New("there's no tray on this desktop"));
}

}  // namespace zorv::ui
