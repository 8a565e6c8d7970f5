// Starting outside programs in the three ways the program needs: tool runs in a process group of
// their own that can be ended as a whole, programs shown to the user that nobody waits for, and
// programs that must outlive this one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace zorv::platform {

// Starts a tool run the grouped way: in a process group of its own, with standard input from
// /dev/null, so that StopGroup can end it together with every process it started. The caller reads
// its output and waits for it through the returned process, as it needs.
base::Result<std::unique_ptr<base::Process>> StartGroup(const base::Command& cmd);

// Ends a started process and all its descendants, forced (SIGKILL): its whole process group, and
// any descendant that moved to a group of its own. Returns once none of them runs any more. Fails
// when there was nothing left to end (the process had already gone); the caller decides whether
// that matters. It does not reap the process: the caller still calls Wait.
base::Error StopGroup(const base::Process& process);

// Starts a program that must outlive this one (an installer, the desktop program started by the
// browser's host): in a session and process group of its own, with no terminal, its standard
// streams on /dev/null and no other file of ours open, and released at once (nobody waits for it).
// env holds "NAME=value" entries; empty means the program inherits this one's environment. Fails
// when the program can't be started.
base::Error StartDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {});

namespace detail {

// Starts a program that the user is meant to see (a file's default program, a browser, a player)
// without waiting for it, the way StartDetached does. A program that can't be started fails at
// once.
base::Error launch(const std::string& program, const std::vector<std::string>& args);

// One line of the process table.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';  // 'Z' for a process that has ended and waits to be reaped
};

// Every process of the system as /proc shows it now.
std::vector<ProcessEntry> processTable();

}  // namespace detail

// The process table, for packages that look for live processes themselves.
using detail::ProcessEntry;
using detail::processTable;

}  // namespace zorv::platform
