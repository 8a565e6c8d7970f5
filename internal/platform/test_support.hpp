// Helpers for this package's tests: the private home every test runs in, temporary folders, files,
// environment variables, and a private D-Bus session bus with stand-in desktop services.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testutil/testutil.hpp"

typedef struct _GVariant GVariant;

namespace zorv::platform::testing {

// The private home of this test program: HOME, XDG_DATA_HOME (home/data), XDG_CONFIG_HOME
// (home/config) and XDG_RUNTIME_DIR (home/run) point into it, and no session bus is set.
const std::string& Home();

// A fresh folder under the private home, removed with the object.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir(Home()) {}
};

void WriteFile(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string ReadFile(const std::string& path);
// A shell script at path that runs body.
void WriteScript(const std::string& path, const std::string& body);
// Waits up to 10 seconds for a file to exist and be non-empty; its text, or nullopt.
std::optional<std::string> WaitForFile(const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A private session bus (dbus-daemon) for the life of the object, with DBUS_SESSION_BUS_ADDRESS
// set to it meanwhile.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::unique_ptr<ScopedEnv> env_;
};

// A stand-in service on a bus: owns name and answers the methods of the interface described by
// introspection_xml at object with what answer returns (a reply tuple, floating), recording each
// call as "Method <printed parameters>".
class FakeService {
 public:
  using Answer = std::function<GVariant*(const std::string& method, GVariant* parameters)>;
  FakeService(const std::string& address, const std::string& name, const std::string& object,
              const std::string& introspection_xml, Answer answer);
  ~FakeService();
  bool ok() const;
  std::vector<std::string> Calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::platform::testing
