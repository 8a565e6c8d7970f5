// The two one-shot browser set-up commands. Neither builds the window application nor looks for
// a running copy, so both work while the desktop program runs.
#pragma once

#include <cstdio>

#include "base/error.hpp"

namespace zorv::cmd {

// --register-browsers: registers the zorv-host beside this program with every browser found and
// prints the browsers set up to out; with explain, also the extension's folder and how to load it
// into a browser. Returns the registration's failure (also after a partial success, whose names
// are printed).
base::Error registerBrowsers(FILE* out = stdout, bool explain = false);

// --unregister-browsers: turns starting at login off (a failure is only logged) and removes the
// host's registration from every browser.
base::Error unregisterBrowsers();

}  // namespace zorv::cmd
