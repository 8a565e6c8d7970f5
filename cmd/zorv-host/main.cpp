// zorv-host: the browser's native messaging host. The browser starts one per port; it relays the
// extension's frames to the desktop program's socket and back, starting the desktop program in
// the background when a request needs it. It writes no log and ignores its arguments.
#include <signal.h>

#include "nativemsg/nativemsg.hpp"
#include "platform/paths.hpp"

int main() {
  // A browser that closed its end must not end the host in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);
  auto paths = zorv::platform::DefaultPaths();
  if (!paths) return 1;
  zorv::nativemsg::Relay relay;
  relay.Socket = paths->Socket;
  relay.StartApp = [] { return zorv::nativemsg::startApp(); };
  return relay.Run() ? 1 : 0;
}
