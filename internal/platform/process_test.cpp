#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/context.hpp"
#include "base/oserror.hpp"
#include "platform/test_support.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitForFile;

// Run as the parent of DetachedChildOutlivesItsParent: starts the detached program and ends at
// once, before any test runs.
[[maybe_unused]] const bool kDetachHelper = [] {
  const char* pid_file = std::getenv("ZORV_TEST_DETACH_PID_FILE");
  if (!pid_file) return false;
  base::Error err = StartDetached("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 60", pid_file});
  ::_exit(err ? 1 : 0);
}();

struct Stat {
  char state = '?';
  pid_t ppid = 0, pgrp = 0, session = 0;
};

// The process's state, parent, group and session as /proc/<pid>/stat gives them.
std::optional<Stat> ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  Stat s;
  if (!(rest >> s.state >> s.ppid >> s.pgrp >> s.session)) return std::nullopt;
  return s;
}

bool Alive(pid_t pid) {
  auto s = ReadStat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// The live processes whose group is pgrp, or whose parent is ppid.
std::vector<pid_t> LiveMembers(pid_t pgrp, pid_t ppid = -1) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto s = ReadStat(pid);
    if (s && s->state != 'Z' && s->state != 'X' && (s->pgrp == pgrp || s->ppid == ppid)) {
      out.push_back(pid);
    }
  }
  return out;
}

template <class F>
bool WaitUntil(F done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(StopGroup, EndsTheWholeGroup) {
  auto started =
      StartGroup(base::Command{.program = "sh", .args = {"-c", "sleep 100 & sleep 100 & wait"}});
  ASSERT_TRUE(started) << started.error().Message();
  base::Process& process = **started;
  pid_t pid = process.pid();
  // The tool runs in a group of its own, not in ours.
  ASSERT_TRUE(WaitUntil([&] { return LiveMembers(pid).size() == 3; }));
  EXPECT_NE(ReadStat(pid)->pgrp, ::getpgrp());
  EXPECT_EQ(ReadStat(pid)->pgrp, pid);

  base::Error err = StopGroup(process);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(LiveMembers(pid), std::vector<pid_t>{});
  EXPECT_EQ(process.Wait().String(), "signal: killed");
}

// The live members of the group that run the program "sleep".
size_t Sleeping(pid_t pgrp) {
  size_t n = 0;
  for (pid_t pid : LiveMembers(pgrp)) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    n += exe.filename() == "sleep";
  }
  return n;
}

// A tool started to die with its parent ends, together with the processes it started itself,
// when the thread that started it ends, as it would when the program is killed; one started
// without stays.
TEST(StartGroup, AToolsGroupDiesWithItsParent) {
  for (bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "dies with its parent" : "outlives it");
    std::unique_ptr<base::Process> child;
    std::thread parent([&] {
      // The tool (sh, which becomes a sleep) starts a child of its own, as yt-dlp starts ffmpeg.
      auto started = StartGroup(base::Command{
          .program = "sh", .args = {"-c", "sleep 600 & exec sleep 600"}, .die_with_parent = dies});
      if (!started) return;
      child = std::move(*started);
      // The signal is asked for as the tool starts: the parent ends only once both run.
      WaitUntil([&] { return Sleeping(child->pid()) == 2; });
    });
    parent.join();
    ASSERT_TRUE(child);
    const pid_t group = child->pid();
    const bool ended = WaitUntil([&] { return LiveMembers(group).empty(); });
    EXPECT_EQ(ended, dies);
    // Only cleans up after a failed check above.
    if (!dies) (void)StopGroup(*child);
    EXPECT_EQ(child->Wait().String(), "signal: killed");
  }
}

TEST(StopGroup, EndsDescendantsThatLeftTheGroup) {
  auto started = StartGroup(
      base::Command{.program = "sh", .args = {"-c", "setsid sleep 100 & sleep 100 & wait"}});
  ASSERT_TRUE(started);
  pid_t pid = (*started)->pid();
  // The shell forks before setsid runs: wait until the child has actually left the group.
  pid_t escaped = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<pid_t> members = LiveMembers(pid, pid);
    escaped = 0;
    for (pid_t p : members) {
      auto stat = ReadStat(p);
      if (stat && stat->pgrp != pid) escaped = p;
    }
    return members.size() == 3 && escaped != 0;
  })) << "setsid didn't move the child to a group of its own";

  EXPECT_FALSE(StopGroup(**started));
  EXPECT_FALSE(Alive(escaped));
  EXPECT_EQ(LiveMembers(pid), std::vector<pid_t>{});
}

TEST(StopGroup, RefusesOnceTheProcessWasReaped) {
  // The shell leaves a sleeper behind in its group and ends; once the shell is reaped its pid and
  // group belong to nobody we answer for, so nothing may be signalled.
  auto started = StartGroup(
      base::Command{.program = "sh", .args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"}});
  ASSERT_TRUE(started);
  std::string out;
  ASSERT_FALSE((*started)->Collect(base::Context::Background(), &out, nullptr, 1024));
  ASSERT_TRUE((*started)->Wait().ok());
  pid_t sleeper = std::stoi(out);
  ASSERT_TRUE(Alive(sleeper));
  base::Error err = StopGroup(**started);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "stopping process " + std::to_string((*started)->pid()) + ": it has already ended");
  EXPECT_TRUE(Alive(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST(StartGroup, KeepsOutputForTheCaller) {
  auto started =
      StartGroup(base::Command{.program = "sh", .args = {"-c", "read x; echo \"in=$x\""}});
  ASSERT_TRUE(started);
  std::string out, err;
  EXPECT_FALSE((*started)->Collect(base::Context::Background(), &out, &err, 1024));
  EXPECT_EQ(out, "in=\n");  // standard input is /dev/null
}

TEST(StartDetached, ChildOutlivesItsParent) {
  TempDir dir;
  std::string pid_file = dir / "pid";
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  // The helper parent's output pipes close as it ends: the detached child holds none of them.
  auto parent =
      base::RunCommand(ctx, base::Command{.program = std::string(self, static_cast<size_t>(n)),
                                          .add_env = {"ZORV_TEST_DETACH_PID_FILE=" + pid_file}});
  cancel();
  ASSERT_TRUE(parent) << parent.error().Message();
  ASSERT_TRUE(parent->status.ok()) << parent->status.String() << " " << parent->err;

  auto text = WaitForFile(pid_file);
  ASSERT_TRUE(text);
  pid_t child = std::stoi(*text);
  auto stat = ReadStat(child);
  ASSERT_TRUE(stat);
  EXPECT_TRUE(Alive(child));
  // A session (and group) of its own, apart from ours and the helper's, and nobody here its parent.
  EXPECT_NE(stat->session, ::getsid(0));
  EXPECT_EQ(stat->pgrp, stat->session);
  EXPECT_NE(stat->ppid, ::getpid());
  ::kill(child, SIGKILL);
}

TEST(StartDetached, GivesTheEnvironmentAndReportsStartFailures) {
  TempDir dir;
  std::string out = dir / "env";
  ASSERT_FALSE(StartDetached("/bin/sh", {"-c", "echo \"$ZORV_X|$HOME\" > \"$0\"", out},
                             {"ZORV_X=hello world"}));
  EXPECT_EQ(WaitForFile(out), "hello world|\n");

  base::Error missing = StartDetached("/nonexistent/zorv-tool", {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "starting /nonexistent/zorv-tool: no such file or directory");
  EXPECT_EQ(base::ErrnoOf(missing), ENOENT);
  base::Error not_on_path = StartDetached("zorv-no-such-tool", {});
  ASSERT_TRUE(not_on_path);
  EXPECT_EQ(not_on_path.Message(),
            "starting zorv-no-such-tool: executable file not found in $PATH");
}

TEST(Launch, StartsWithoutWaitingAndFailsAtOnceForAMissingProgram) {
  TempDir dir;
  std::string out = dir / "ran";
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(detail::launch("sh", {"-c", "echo \"$1\" > \"$0\"; sleep 30", out, "with space"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(WaitForFile(out), "with space\n");

  base::Error err = detail::launch("/nonexistent/player", {"x"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/nonexistent/player"), std::string::npos);
}

}  // namespace
}  // namespace zorv::platform
