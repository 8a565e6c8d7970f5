// The lock on a download's work folder: one run at a time writes there. The lock file names the
// process groups of the tools the holder started, so that a run taking over from one that died
// (killed, crashed) first ends what it left running there.
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "platform/process.hpp"
#include "streamdl/stream.hpp"

namespace zorv::streamdl::detail {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 100ms;  // how often a waiting run tries the lock again
constexpr auto kEndWait = 5s;  // how long ending a dead run's tools may take

// What a recorded group's process is to this folder.
enum class Tool { kNo, kYes, kUnsure };

// The tools of a run are told their folder in their arguments, so a process that does not name
// it is not one of them. A command line that reads empty belongs to a process in the middle of
// an exec (a script's interpreter starting): it is looked at again.
Tool OfFolder(pid_t pid, const std::string& folder) {
  auto cmdline = base::ReadFile(base::Sprintf("/proc/%d/cmdline", pid));
  if (!cmdline) return Tool::kNo;  // gone
  if (cmdline->empty()) return Tool::kUnsure;
  return cmdline->find(folder) != std::string::npos ? Tool::kYes : Tool::kNo;
}

// The processes of the recorded groups that are tools of this folder; `unsure` tells whether
// some could not be told yet.
std::vector<pid_t> Leftovers(const std::vector<pid_t>& groups, const std::string& folder,
                             bool& unsure) {
  std::vector<pid_t> found;
  unsure = false;
  for (const platform::ProcessEntry& e : platform::processTable()) {
    if (e.state == 'Z' || e.state == 'X') continue;
    if (std::find(groups.begin(), groups.end(), e.pgrp) == groups.end()) continue;
    switch (OfFolder(e.pid, folder)) {
      case Tool::kYes:
        found.push_back(e.pid);
        break;
      case Tool::kUnsure:
        unsure = true;
        break;
      case Tool::kNo:
        break;
    }
  }
  return found;
}

}  // namespace

base::Result<std::unique_ptr<workLock>> workLock::Take(const base::Context& ctx,
                                                       const std::string& folder) {
  const std::string file = (fs::path(folder) / std::string(kLockFile)).string();
  auto fd = base::OpenFile(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return base::Fail(fd.error());
  // Another run of this download that is alive holds it: wait for it to end.
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return base::Fail(base::PathError("lock", file, errno));
    }
    if (!base::Sleep(ctx, kPoll)) return base::Fail(ctx.Err());
  }
  auto lock = std::unique_ptr<workLock>(new workLock(std::move(*fd), folder));
  lock->endLeftovers();
  return lock;
}

workLock::workLock(base::ScopedFd fd, std::string folder)
    : fd_(std::move(fd)), folder_(std::move(folder)) {}

workLock::~workLock() {
  // Every tool of this run has been waited for: nothing is left to end.
  (void)::ftruncate(fd_.get(), 0);
}

void workLock::Record(pid_t group) {
  std::lock_guard lock(mu_);
  const std::string line = base::Sprintf("%d\n", group);
  // The record only helps a later run end this one's tools; a lost line costs that.
  (void)::pwrite(fd_.get(), line.data(), line.size(), static_cast<off_t>(written_));
  written_ += line.size();
}

void workLock::endLeftovers() {
  auto text = base::ReadFile((fs::path(folder_) / std::string(kLockFile)).string());
  // The record only helps a later run end this one's tools; a lost line costs that.
  (void)::ftruncate(fd_.get(), 0);
  if (!text) return;
  std::vector<pid_t> groups;
  std::istringstream in(*text);
  for (pid_t g = 0; in >> g;) {
    if (g > 1) groups.push_back(g);
  }
  if (groups.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  for (;;) {
    bool unsure = false;
    std::vector<pid_t> left = Leftovers(groups, folder_, unsure);
    if ((left.empty() && !unsure) || std::chrono::steady_clock::now() > deadline) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace zorv::streamdl::detail
