// The earlier names of the test shell's parts.
#pragma once

#include "app/test_shell.hpp"

namespace zorv::app::testing {

using PageWindow = TestWindow;
using PageShell = TestShell;
using PageNotifier = TestNotifier;
using PageApp = TestApp;

}  // namespace zorv::app::testing
