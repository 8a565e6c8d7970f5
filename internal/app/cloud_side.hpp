// The cloud side of the window application: the Zorv Cloud account and the relay node, made once
// the service is attached, and the tasks of their work (the account checks, the refusals' checks,
// the node's follower and the disk monitor), which end before the service closes. The account,
// the node and the Devices page reach each other through it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/tasks.hpp"

namespace zorv::service {
class Service;
}  // namespace zorv::service

namespace zorv::app {

class App;
class account;
class node;
struct Devices;
struct Download;

class cloudSide {
 public:
  explicit cloudSide(App& app);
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

  // The desktop notification of a download a device added (with the notification setting on).
  void notifyFromDevice(const Download& view);
  // The STUN servers of the direct links between computers.
  const std::vector<std::string>& stunServers() const;
  // Folder sync: announces a change to the Devices page when folder sync exists, and the page's
  // picture of the moment.
  void devicesChanged();
  Devices devicesNow();

 private:
  App& app_;
  // Guards account_ and node_, set once by attach; held only briefly.
  base::Mutex mu_;
  std::shared_ptr<account> account_;
  std::shared_ptr<node> node_;
  static constexpr size_t kTasks = 6;
  std::unique_ptr<base::Tasks> tasks_ = std::make_unique<base::Tasks>(kTasks);
};

}  // namespace zorv::app
