// Shutting the computer down and putting it to sleep, for a queue's when-done action. Behind an
// interface so that the callers' logic can be tried without turning anything off.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zorv::platform {

class Power {
 public:
  virtual ~Power() = default;
  // Shuts the computer down now.
  virtual base::Error PowerOff() = 0;
  // Puts the computer to sleep (suspend, not hibernate).
  virtual base::Error Sleep() = 0;
};

// The system's power through logind: "systemctl poweroff" and "systemctl suspend", waited for;
// a start failure or a non-zero exit is the error.
class SystemPower : public Power {
 public:
  // systemctl: the program to run (a path, or a name looked up on PATH).
  explicit SystemPower(std::string systemctl = "systemctl") : systemctl_(std::move(systemctl)) {}
  base::Error PowerOff() override;
  base::Error Sleep() override;

 private:
  base::Error Run(const char* verb);
  std::string systemctl_;
};

// SystemPower's PowerOff and Sleep.
base::Error PowerOff();
base::Error Sleep();

}  // namespace zorv::platform
