// The earlier names of the test shell's parts.
#pragma once

#include "app/test_shell.hpp"

namespace zorv::app::testing {

using FakeWindow = TestWindow;
using FakeShell = TestShell;
using Headless = TestApp;

}  // namespace zorv::app::testing
