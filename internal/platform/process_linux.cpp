#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/blocking.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace zorv::platform {

namespace {

using namespace std::chrono_literals;

// How long StopGroup waits for the killed processes to be gone.
constexpr auto kStopWait = 5s;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a slash, else the first match on PATH.
base::Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) dir.push_back('.');
    std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return base::Fail(base::Errorf("starting %s: executable file not found in $PATH", program));
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In a freshly forked child: standard streams on /dev/null, default signal handling, nothing
// blocked, and every other file closed when the program starts.
void PrepareDetachedChild() {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd < 3; fd++) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) ::sigaction(sig, &dfl, nullptr);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; fd++) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

void ReportAndExit(int fd, int err) {
  [[maybe_unused]] ssize_t n = ::write(fd, &err, sizeof err);
  ::_exit(127);
}

// The processes to end for leader: its group and every descendant, wherever its group is.
std::set<pid_t> Tree(const std::vector<detail::ProcessEntry>& table, pid_t leader) {
  std::set<pid_t> tree{leader};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : table) {
      if ((tree.contains(p.ppid) || p.pgrp == leader) && tree.insert(p.pid).second) grew = true;
    }
  }
  return tree;
}

bool AnyAlive(const std::vector<detail::ProcessEntry>& table, pid_t leader,
              const std::set<pid_t>& tree) {
  for (const auto& p : table) {
    if (p.state == 'Z' || p.state == 'X') continue;
    if (p.pgrp == leader || tree.contains(p.pid)) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::vector<ProcessEntry> processTable() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (!proc) return table;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    ProcessEntry p;
    p.pid = static_cast<pid_t>(pid);
    if (rest >> p.state >> p.ppid >> p.pgrp) table.push_back(p);
  }
  ::closedir(proc);
  return table;
}

base::Error launch(const std::string& program, const std::vector<std::string>& args) {
  // Started through a double fork: nobody here waits for the program, which keeps running when
  // this one ends.
  return StartDetached(program, args);
}

}  // namespace detail

base::Result<std::unique_ptr<base::Process>> StartGroup(const base::Command& cmd) {
  // base::Process already starts every child the grouped way.
  return base::Process::Start(cmd);
}

base::Error StopGroup(const base::Process& process) {
  pid_t leader = process.pid();
  if (leader <= 0) return base::New("stopping a process that never started");
  // Once reaped, the pid and group id may be taken by unrelated processes: never signal them.
  if (process.reaped()) {
    return base::Errorf("stopping process %d: it has already ended", leader);
  }
  auto table = detail::processTable();
  std::set<pid_t> tree = Tree(table, leader);
  if (!AnyAlive(table, leader, tree)) {
    return base::Errorf("stopping process %d: %w", leader, base::SystemError(ESRCH));
  }
  ::kill(-leader, SIGKILL);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  auto deadline = base::MonoClock::now() + kStopWait;
  while (AnyAlive(detail::processTable(), leader, tree)) {
    if (base::MonoClock::now() > deadline) {
      return base::Errorf("stopping process %d: still running after being killed", leader);
    }
    std::this_thread::sleep_for(2ms);
  }
  return {};
}

base::Error StartDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  base::AssertBlockingAllowed("StartDetached");
  auto path = LookPath(program);
  if (!path) return path.error();
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  if (env_s.empty()) {
    for (char** e = environ; e && *e; e++) env_s.emplace_back(*e);
  }
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return base::Errorf("starting %s: making a pipe: %w", program, base::SystemError(errno));
  }
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Errorf("starting %s: %w", program, base::SystemError(err));
  }
  if (child == 0) {
    // The middle process: a new session, one more fork, and out, so that the program is
    // nobody's child here and keeps running when this program ends.
    ::close(report[0]);
    if (::setsid() < 0) ReportAndExit(report[1], errno);
    pid_t grandchild = ::fork();
    if (grandchild < 0) ReportAndExit(report[1], errno);
    if (grandchild > 0) ::_exit(0);
    PrepareDetachedChild();
    ::execve(path->c_str(), argv.data(), envp.data());
    ReportAndExit(report[1], errno);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return base::Errorf("starting %s: %w", program, base::SystemError(child_errno));
  }
  return {};
}

}  // namespace zorv::platform
