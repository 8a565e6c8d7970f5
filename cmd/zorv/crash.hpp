// The crash report: when a fatal signal ends the program (a bad memory access, an abort, an
// uncaught exception), its name and a backtrace of the crashing thread are written to standard
// error and to the log file before the signal takes its usual course (a core dump, or the
// sanitizer's own report). The handler only calls async-signal-safe functions (write,
// backtrace_symbols_fd, sigaction, raise) and allocates nothing.
#pragma once

#include "base/error.hpp"

namespace zorv::cmd {

// Sends the crash report to fd from now on (-1: to standard error only). The first call installs
// the handlers; an error says they couldn't be.
base::Error reportCrashesTo(int fd);

}  // namespace zorv::cmd
