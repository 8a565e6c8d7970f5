/*
 * Starts child processes with posix_spawn, reads their output through pipes and reaps them. Start
 * builds the pipes, environment and argument list and hands the parent's pipe ends to a Process.
 * The reading methods are thin callbacks over Pump, which polls both outputs and the context's end
 * together and closes each stream as it finishes. Wait then collects the exit status, and the
 * destructor kills and reaps a child nobody waited for. The Run functions chain these steps in
 * that order: start, read to the end, wait.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/blocking.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/process.hpp"
#include "base/trim.hpp"

extern char** environ;

namespace zorv::base {

namespace {

// Resetting fd to -1 makes a second call harmless, which lets Start close the child's ends and
// still run its cleanup over all six descriptors.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An entry of add_env replaces those of the same name. The compared name includes its "=", so
// adding "PATH=/x" removes "PATH=/bin" but leaves "PATHS=1" alone.
std::vector<std::string> BuildEnv(const Command& cmd) {
  std::vector<std::string> env = cmd.env;
  if (env.empty()) {
    for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  }
  for (const std::string& add : cmd.add_env) {
    std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(add);
  }
  return env;
}

// The program's path as the search path finds it ("" when it finds none); a name holding "/"
// stands for itself.
std::string Resolve(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  size_t start = 0;
  // "<=" lets a trailing ":" count as one last empty element, which like any empty element means
  // the current folder: "/bin:" tries "/bin" and then ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

// The signal is tested first because code is then only the placeholder -1.
std::string ExitStatus::String() const {
  if (signal != 0) {
    if (signal == SIGKILL) return "signal: killed";
    if (signal == SIGTERM) return "signal: terminated";
    return Sprintf("signal: %s", strsignal(signal));
  }
  return Sprintf("exit status %d", code);
}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  AssertBlockingAllowed("Process::Start");
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd :
         {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &in_pipe[0], &in_pipe[1]}) {
      CloseFd(*fd);
    }
  };
  // Close-on-exec keeps these descriptors out of children started elsewhere at the same time; the
  // copies that dup2 makes as 0, 1 and 2 lose the flag and so reach this child.
  if ((cmd.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (cmd.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (cmd.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    // errno is read before cleanup, since closing descriptors may change it.
    Error err = Errorf("making a pipe: %w", SystemError(errno));
    cleanup();
    return Fail(err);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cmd.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (cmd.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (cmd.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // The child gets its three standard streams and nothing else of ours, even descriptors that
  // some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask survive exec, so without this a child could inherit a
  // blocked or ignored SIGTERM and not end when asked to.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group numbered like the child's own pid, which is what lets KillGroup
  // address it as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_s = BuildEnv(cmd);
  std::string program = cmd.program;
  std::vector<std::string> argv_s;
  if (cmd.die_with_parent) {
    // Both helpers are looked up once and kept. The empty environment holds no PATH, so Resolve
    // searches its built-in folders.
    static const std::string setpriv = Resolve("setpriv", {});
    static const std::string timeout = Resolve("timeout", {});
    // The program is found here, so that one that isn't there fails to start as without setpriv.
    std::string resolved = Resolve(cmd.program, env_s);
    // If either is not found, argv_s stays empty and the program is started directly under its own
    // name.
    if (!setpriv.empty() && !resolved.empty()) {
      program = setpriv;
      if (timeout.empty()) {
        argv_s = {setpriv, "--pdeathsig", "KILL", "--", resolved};
      } else {
        // The program's own children (yt-dlp's ffmpeg) must end too, and a parent-death signal
        // reaches only the process it was set on. coreutils' timeout leads the group, runs the
        // program as its child and passes on its exit; with no time limit of its own (0), it
        // takes SIGALRM for the end of its time and then kills its whole group with SIGKILL.
        argv_s = {setpriv, "--pdeathsig", "ALRM", "--", timeout, "--signal", "KILL", "0", resolved};
      }
    }
  }
  if (argv_s.empty()) argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // argv and envp point into argv_s and env_s, so neither may change until the spawn call has
  // returned.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool search = program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here: while this process held a write end, reading the output
  // would never reach its end.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(in_pipe[0]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    cleanup();
    return Fail(PathError("start", cmd.program, rc));
  }
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = pid;
  p->out_fd_ = out_pipe[0];
  p->err_fd_ = err_pipe[0];
  p->in_fd_ = in_pipe[1];
  return p;
}

// The kill comes before Wait, which would otherwise block until the child ended by itself.
Process::~Process() {
  CloseFd(in_fd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  if (!reaped_ && pid_ > 0) {
    KillGroup(SIGKILL);
    Wait();
  }
}

// A negative pid addresses the group. Nothing is sent once the child is reaped, so group members
// meant to end with it must be signalled before Wait.
void Process::KillGroup(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

// Calls on_data with stream 0 or 1 on the calling thread. The context's end arrives through an
// eventfd, so one poll without a time limit can wait for output and cancellation alike. A closed
// stream's descriptor is -1, which poll ignores, and the loop ends when both are closed.
Error Process::Pump(const Context& ctx, const std::function<void(int, std::string_view)>& on_data) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  char buf[65536];
  Error result;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(fds, 3, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = Errorf("waiting for output: %w", SystemError(errno));
      break;
    }
    // Checked before the outputs, so once the context has ended, output still waiting in the pipes
    // is not delivered.
    if (fds[2].revents) {
      KillGroup(SIGKILL);
      result = ctx.Err();
      break;
    }
    for (int i = 0; i < 2; i++) {
      // A reference, so that CloseFd below resets the member itself and the loop condition sees
      // it.
      int& fd = i == 0 ? out_fd_ : err_fd_;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        on_data(i, std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        on_data(i, std::string_view());
        CloseFd(fd);
      }
    }
  }
  // Released before the close, so that a later callback can't write to a descriptor number that is
  // closed or already reused.
  reg.Release();
  ::close(wake);
  return result;
}

Error Process::ReadRaw(const Context& ctx,
                       const std::function<void(int stream, std::string_view data)>& on_data) {
  return Pump(ctx, on_data);
}

// Clearing the member keeps the destructor from closing a descriptor that the caller now owns.
int Process::TakeStdin() {
  int fd = in_fd_;
  in_fd_ = -1;
  return fd;
}

// Partial lines and the "\r" state are kept per stream across chunks, so a "\r\n" split between
// two reads is still one break. "a\r\n\nb" gives "a" at the "\r", skips the first "\n", gives an
// empty line at the second and "b" when the stream ends.
Error Process::ReadLines(const Context& ctx, const std::function<void(std::string_view)>& on_stdout,
                         const std::function<void(std::string_view)>& on_stderr, size_t max_line) {
  std::string pending[2];
  bool after_cr[2] = {false, false};
  auto emit = [&](int i, std::string_view line) {
    const auto& cb = i == 0 ? on_stdout : on_stderr;
    if (cb) cb(line);
  };
  return Pump(ctx, [&](int i, std::string_view data) {
    std::string& p = pending[i];
    if (data.empty()) {  // end of stream
      if (!p.empty()) emit(i, p);
      p.clear();
      return;
    }
    for (char c : data) {
      if (c == '\n' && after_cr[i]) {
        after_cr[i] = false;
        continue;
      }
      after_cr[i] = c == '\r';
      if (c == '\n' || c == '\r') {
        emit(i, p);
        p.clear();
      } else if (p.size() < max_line) {
        p += c;
      }
    }
  });
}

Error Process::ReadChunks(const Context& ctx,
                          const std::function<void(int, std::string_view)>& on_data) {
  return Pump(ctx, [&](int i, std::string_view data) { on_data(i + 1, data); });
}

Error Process::Collect(const Context& ctx, std::string* out, std::string* err, size_t max_bytes) {
  return Pump(ctx, [&](int i, std::string_view data) {
    std::string* dst = i == 0 ? out : err;
    // Returning early still lets Pump drain the pipe, so a child that prints more than the limit
    // doesn't block on a full one.
    if (!dst || dst->size() >= max_bytes) return;
    // With a limit of 10 and 8 bytes held, a chunk of 5 adds only its first 2.
    dst->append(data.substr(0, max_bytes - dst->size()));
  });
}

ExitStatus Process::Wait() {
  if (reaped_ || pid_ <= 0) return status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    status_.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status_.code = -1;
    status_.signal = WTERMSIG(st);
  }
  // Set last, so that a thread seeing reaped_ true also sees the finished status_.
  reaped_ = true;
  return status_;
}

Result<Output> RunCommand(const Context& ctx, const Command& cmd, size_t max_bytes) {
  auto p = Process::Start(cmd);
  if (!p) return Fail(p.error());
  Output out;
  Error err = (*p)->Collect(ctx, &out.out, &out.err, max_bytes);
  // Waits after a failed read too: when the context ended, Pump has already killed the group.
  out.status = (*p)->Wait();
  if (err) return Fail(err);
  return out;
}

Result<Output> RunTool(const Context& ctx, const Command& cmd, Duration limit, size_t max_bytes) {
  auto [limited, cancel] = WithTimeout(ctx, limit);
  Result<Output> out = RunCommand(limited, cmd, max_bytes);
  cancel();
  return out;
}

ToolRun RunToolSaying(const Context& ctx, const Command& cmd, Duration limit, size_t max_bytes) {
  auto [limited, cancel] = WithTimeout(ctx, limit);
  ToolRun run;
  std::string out, err;
  if (auto process = Process::Start(cmd); !process) {
    run.err = process.error();
  } else {
    run.err = (*process)->Collect(limited, &out, &err, max_bytes);
    ExitStatus status = (*process)->Wait();
    // A reading error is kept over the exit status, since a run ended by the context would
    // otherwise be reported only as "signal: killed".
    if (!run.err && !status.ok()) run.err = New(status.String());
  }
  cancel();
  // All of standard output comes before standard error, whatever order they were printed in;
  // max_bytes bounds each one separately.
  run.said = std::string(TrimSpace(out + err));
  return run;
}

}  // namespace zorv::base
