// The whole life of the desktop program: start-up in its fixed order, the window event loop and
// the orderly close.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::cmd {

// How long the service gets to close once the window event loop has ended.
inline constexpr auto kCloseDeadline = std::chrono::seconds(10);

// A start without a display to open windows on (no graphical session).
inline const base::Error kNoDisplay =
    base::New("Zorv needs a graphical session: there is no display to open its window on");

// Starts everything, runs the window event loop until the application quits, then closes the
// service (within kCloseDeadline) and the log file. args is the whole command line, program path
// first (a second launch hands it to the running copy). Returns the event loop's error, or the
// first fatal start-up error.
base::Error run(bool background, bool at_login, std::vector<std::string> args);

// The program: parses the flags and runs register, unregister or run; a fatal error is written
// through the plain logger and ends with 1, a malformed command line with 2.
int Main(int argc, char** argv);

}  // namespace zorv::cmd
