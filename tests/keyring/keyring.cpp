/*
 * Runs dbus-daemon and gnome-keyring-daemon as child processes for a test and hands each back once
 * it can be used. A bus has to be started first, because the keyring and the gdbus calls that
 * probe it both find it through the bus address. Readiness is polled rather than assumed, since a
 * started process isn't yet a listening one. The returned objects hold the process handles, and a
 * step that fails gives an error in place of an object.
 */
#include "keyring/keyring.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/format.hpp"

namespace zorv::testkeyring {

namespace {

using namespace std::chrono_literals;

// A session bus with a permissive policy and no service folders, so nothing is activated.
constexpr std::string_view kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Waits (up to a minute: sanitizer builds on a busy machine are slow) until ready says yes.
template <class F>
bool waitFor(F ready) {
  // The deadline is looked at between calls and doesn't cut one short, so a slow ready can overrun
  // it. The steady clock keeps changes of the system time out of the wait.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(const std::string& dir) {
  std::string socket = dir + "/bus";
  std::string config = dir + "/bus.conf";
  if (base::Error err = base::AtomicWrite(config, base::Sprintf(kConfig, socket), 0600)) {
    return base::Fail(err);
  }
  // With --nofork the daemon stays the very process started here. If it went to the background,
  // the handle would be left with a parent that had already exited.
  base::Command cmd{.program = "dbus-daemon",
                    .args = {"--config-file=" + config, "--nofork", "--nopidfile"}};
  cmd.capture_stdout = false;
  cmd.capture_stderr = false;
  auto daemon = base::Process::Start(cmd);
  if (!daemon) return base::Fail(daemon.error());
  auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
  bus->daemon_ = std::move(*daemon);
  bus->address_ = "unix:path=" + socket;
  // The socket file's existence is the sign that the bus is up, so dir must not hold a "bus" file
  // from an earlier run, which would end the wait at once.
  if (!waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; })) {
    return base::Fail(base::New("the private bus didn't come up"));
  }
  return bus;
}

base::Result<std::unique_ptr<Keyring>> Keyring::Start(const PrivateBus& bus,
                                                      const std::string& dir) {
  // Home and data folders point into dir, so the keyring's files are made there and not in the
  // user's home. The probe below gets the same environment, or it would ask on another bus.
  std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "HOME=" + dir,
                                  "XDG_DATA_HOME=" + dir + "/data", "XDG_RUNTIME_DIR=" + dir};
  base::Command cmd{.program = "gnome-keyring-daemon",
                    .args = {"--unlock", "--components=secrets", "--foreground"},
                    .add_env = env};
  cmd.capture_stdout = false;
  cmd.capture_stderr = false;
  cmd.pipe_stdin = true;
  auto daemon = base::Process::Start(cmd);
  if (!daemon) return base::Fail(daemon.error());
  // The password that makes (and unlocks) the login keyring, the default collection.
  int in = (*daemon)->TakeStdin();
  // The daemon reads the password from standard input up to its end, so the descriptor must be
  // closed before it goes on. No newline is sent, as it would count as part of the password. The
  // close also comes before the check, so a failed write leaves no descriptor open.
  std::string_view password = "zorv-test";
  bool written =
      ::write(in, password.data(), password.size()) == static_cast<ssize_t>(password.size());
  ::close(in);
  if (!written) return base::Fail(base::New("couldn't hand the keyring its password"));
  auto keyring = std::unique_ptr<Keyring>(new Keyring());
  keyring->daemon_ = std::move(*daemon);
  base::Command ask{.program = "gdbus",
                    .args = {"call", "--session", "--dest", "org.freedesktop.secrets",
                             "--object-path", "/org/freedesktop/secrets", "--method",
                             "org.freedesktop.Secret.Service.ReadAlias", "default"},
                    .add_env = env};
  // Until the alias is set, the service may be absent or name no collection, so a reply counts
  // only when it holds the login collection's path. Each try has ten seconds of its own.
  bool ready = waitFor([&] {
    auto out = base::RunTool(base::Context::Background(), ask, std::chrono::seconds(10));
    return out && out->out.find("/collection/login") != std::string::npos;
  });
  if (!ready) return base::Fail(base::New("the keyring's login collection didn't come up"));
  return keyring;
}

// SIGSTOP can't be caught or ignored, and it leaves the daemon's bus connection open.
void Keyring::Pause() { daemon_->KillGroup(SIGSTOP); }

void Keyring::Resume() { daemon_->KillGroup(SIGCONT); }

}  // namespace zorv::testkeyring
