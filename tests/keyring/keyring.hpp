// A D-Bus session bus of a test's own, and gnome-keyring's Secret Service on it, so that tests of
// the secrets store meet a real credential store without touching the user's.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/process.hpp"

namespace zorv::testkeyring {

// A session bus listening in a folder of the test's. Nothing is started on demand on it: a
// service is there only when the test runs it.
class PrivateBus {
 public:
  // Starts dbus-daemon; fails when it can't start (no dbus-daemon on the machine).
  static base::Result<std::unique_ptr<PrivateBus>> Start(const std::string& dir);
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<base::Process> daemon_;
  std::string address_;
};

// gnome-keyring's Secret Service on a bus, with an unlocked login keyring (the default
// collection) kept in a folder of the test's.
class Keyring {
 public:
  // Starts the daemon and waits until its default collection answers.
  static base::Result<std::unique_ptr<Keyring>> Start(const PrivateBus& bus,
                                                      const std::string& dir);
  // Stops the daemon where it is: it keeps its name on the bus but answers nothing, as a keyring
  // waiting for its unlock prompt does. Resume lets it answer again.
  void Pause();
  void Resume();

 private:
  std::unique_ptr<base::Process> daemon_;
};

}  // namespace zorv::testkeyring
