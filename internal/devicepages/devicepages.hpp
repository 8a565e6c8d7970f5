// The cloud side of the window application: the Zorv Cloud account and the relay node, made once
// the service is attached, and the tasks of their work (the account checks, the refusals' checks,
// the node's follower and the disk monitor), which end before the service closes. The account,
// the node and the Devices page reach each other through it, and the window application through
// the seam it is given (DevicesSeam).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "bind/events.hpp"
#include "health/health.hpp"
#include "platform/facilities.hpp"
#include "platform/hostname.hpp"
#include "relay/client.hpp"
#include "relay/notify.hpp"
#include "remote/remote.hpp"
#include "secrets/secrets.hpp"
#include "ui/notify.hpp"

namespace zorv::service {
class Service;
}  // namespace zorv::service

namespace zorv::devicepages {

class account;
class node;
struct Devices;

// The payload's type of the page event N (events.hpp, which a sender includes).
template <bind::Name N>
struct eventPayload;

// The cloud side's clock, the name it gives this computer and its relay link's and phones'
// notifier's options, each the program's own unless replaced.
struct CloudOptions {
  // The clock of the account's checks.
  std::function<base::Time()> Now = base::Time::Now;
  // The host name this computer gives itself when it joins the account.
  std::function<base::Result<std::string>()> HostName = platform::HostName;
  // The relay link's timings, trusted authorities and waits between connections.
  relay::ClientOptions Link;
  // How the phones' notifier gathers events before it pushes them.
  relay::NotifierOptions Notices;
};

// What the cloud side needs of the window application; tests give it directly.
struct DevicesSeam {
  // The running service, or why there is none yet ("zorv is still starting").
  std::function<base::Result<std::shared_ptr<::zorv::service::Service>>()> service;
  // Sends a page event with its JSON payload.
  std::function<void(std::string_view name, std::string payload_json)> emit;
  // Sends a desktop notification; nothing without a notification service.
  std::function<void(ui::Notice)> notify;
  // Opens a web address in the user's browser.
  std::function<base::Error(const std::string& address)> openURL;
  // Asks the user for files; none when the dialog is cancelled.
  std::function<std::vector<std::string>(const std::string& title)> chooseFiles;
  // The downloads a phone lists, adds, pauses and clears.
  std::shared_ptr<remote::Downloads> downloads;

  // The credential store behind the cloud keys; none: the desktop's own.
  std::shared_ptr<secrets::Backend> Secrets;
  // How the disk monitor measures the download folder's free space and how often.
  std::function<base::Result<platform::VolumeSpace>(const std::string&)> DiskSpace =
      platform::FreeSpace;
  base::Duration DiskEvery = health::kCheckEvery;
  // The STUN servers of the direct links to other computers and to phones; empty: the built-in
  // public ones.
  std::vector<std::string> STUN;
  CloudOptions Cloud;
};

class cloudSide {
 public:
  explicit cloudSide(DevicesSeam seam);
  // Ends the tasks and the node (close).
  ~cloudSide();
  cloudSide(const cloudSide&) = delete;
  cloudSide& operator=(const cloudSide&) = delete;

  // Makes the account and the node for the running service (once, by App::Attach); when they
  // can't be made the cloud side stays empty and says so in the log.
  void attach(const std::shared_ptr<::zorv::service::Service>& svc);
  // The account and the node; none before attach, or when they couldn't be made.
  std::shared_ptr<node> nodeOrNil();
  std::shared_ptr<account> accountOrNil();
  // At start: checks the account, puts this computer on it, and starts the node when the phone
  // setting is on and the account signed in.
  void resume(const std::shared_ptr<node>& n, bool phone);
  // The relay refused this computer with the status code: checks the account again (unless it
  // was checked within a minute) and re-enrols or, signed out, ends the node.
  void refused(const std::shared_ptr<node>& n, int code);
  // The context of the cloud side's work, ended by close.
  const base::Context& cloudLife() const;
  // Runs fn on the cloud side's tasks; nothing once closed.
  void goCloud(std::function<void()> fn);
  // Ends the tasks (waiting for them) and the node; later calls do nothing more.
  void close();

  // The window application as the seam gives it: the service, page events, notifications.
  const DevicesSeam& seam() const { return seam_; }
  base::Result<std::shared_ptr<::zorv::service::Service>> service() const {
    return seam_.service();
  }
  // Sends the page event N (events.hpp's table) with its payload.
  template <bind::Name N>
  void emit(const typename eventPayload<N>::type& payload) const {
    seam_.emit(N.view(), base::json::Marshal(payload));
  }
  void send(ui::Notice notice) const { seam_.notify(std::move(notice)); }

  // Folder sync: announces a change to the Devices page when folder sync exists, and the page's
  // picture of the moment.
  void devicesChanged();
  Devices devicesNow();

 private:
  const DevicesSeam seam_;
  // Guards account_ and node_, set once by attach; held only briefly.
  base::Mutex mu_;
  std::shared_ptr<account> account_;
  std::shared_ptr<node> node_;
  static constexpr size_t kTasks = 6;
  std::unique_ptr<base::Tasks> tasks_ = std::make_unique<base::Tasks>(kTasks);
};

}  // namespace zorv::devicepages
