// The program's view of its platform: where its files live and what its pipe is called, starting
// and stopping outside programs, renaming files other programs hold, and the desktop facilities
// (trash, download marks, drives, free space, theme, language, start at login, browsers and
// players). Each facility sits behind a small seam with its Linux implementation in *_linux.cpp.
#pragma once

#include "platform/autostart.hpp"
#include "platform/browsers.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/facilities.hpp"
#include "platform/open.hpp"
#include "platform/paths.hpp"
#include "platform/power.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/rename.hpp"
#include "platform/trash.hpp"
