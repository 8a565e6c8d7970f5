// Child processes: started in a process group of their own with standard input from /dev/null,
// their output read line by line (or collected), and the whole group killed when a context ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::base {

struct Command {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // without the program itself
  std::string dir;                // working folder; empty = this process's
  std::vector<std::string> env;   // "NAME=value" entries replacing the environment; empty = inherit
  std::vector<std::string> add_env;  // "NAME=value" entries added to the environment
  bool capture_stdout = true;        // else /dev/null
  bool capture_stderr = true;        // else /dev/null
  bool pipe_stdin = false;           // a pipe the caller writes through (TakeStdin); else /dev/null
  // The child and its process group are killed when the thread that started it ends (with this
  // program, above all): a parent-death signal, set by util-linux's setpriv on coreutils' timeout,
  // which runs the program as its child and kills the group when the signal comes. pid() is then
  // timeout's, and its exit is the program's. Without timeout the signal is set on the program
  // itself (same pid), which kills only the program; without setpriv on the search path the child
  // starts without either.
  bool die_with_parent = false;
};

struct ExitStatus {
  int code = 0;    // exit code, or -1 when killed by a signal
  int signal = 0;  // the signal that ended it, if any
  bool ok() const { return code == 0 && signal == 0; }
  std::string String() const;  // "exit status 1", "signal: killed"
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const Command& cmd);
  ~Process();  // kills the group and reaps the child if still running

  pid_t pid() const { return pid_; }
  // Whether Wait has reaped the child: its pid may then belong to another process.
  bool reaped() const { return reaped_.load(); }

  // Reads standard output and error until both close, handing each line (without its line break;
  // "\r\n" and a lone "\r" end lines too) to the callbacks. When ctx ends first, kills the group
  // and returns ctx's error. Lines longer than max_line are cut.
  Error ReadLines(const Context& ctx, const std::function<void(std::string_view)>& on_stdout,
                  const std::function<void(std::string_view)>& on_stderr,
                  size_t max_line = 1 << 20);

  // Hands the bytes of standard output (stream 0) and error (stream 1) to on_data as they arrive,
  // and an empty view when a stream ends. When ctx ends first, kills the group and returns ctx's
  // error.
  Error ReadRaw(const Context& ctx,
                const std::function<void(int stream, std::string_view data)>& on_data);

  // The write end of standard input (with pipe_stdin), handed over to the caller, who closes it;
  // -1 without one or once taken.
  int TakeStdin();

  // Collects both outputs (each up to max_bytes; the rest is read and dropped).
  Error Collect(const Context& ctx, std::string* out, std::string* err, size_t max_bytes);

  // Reads standard output and error until both close, handing each chunk as it arrives to on_data
  // with the stream it came from (1 or 2); each stream ends with one empty chunk. When ctx ends
  // first, kills the group and returns ctx's error. For callers that split lines their own way.
  Error ReadChunks(const Context& ctx, const std::function<void(int, std::string_view)>& on_data);

  // Waits for the child to end (reaps it once; later calls return the same status).
  ExitStatus Wait();

  // Sends sig to the whole process group.
  void KillGroup(int sig);

 private:
  Process() = default;
  Error Pump(const Context& ctx, const std::function<void(int, std::string_view)>& on_data);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::atomic<bool> reaped_{false};
  int in_fd_ = -1;
  ExitStatus status_;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs cmd to its end. A start failure or ctx ending (the group is killed) is an error; a non-zero
// exit is not: look at status.
Result<Output> RunCommand(const Context& ctx, const Command& cmd, size_t max_bytes = 64 << 20);

// Runs a tool to its end within limit, as RunCommand does: the limit passing ends the run like ctx
// ending (the group is killed, the context's error is returned).
Result<Output> RunTool(const Context& ctx, const Command& cmd, Duration limit,
                       size_t max_bytes = 64 << 20);

// The end of a tool run for callers that need only whether it worked and what it printed (a
// tool that rewrites a file, a tool whose report is read whatever its exit).
struct ToolRun {
  Error err;         // it couldn't start, ctx or the limit ended it, or it exited non-zero
  std::string said;  // standard output and error, trimmed of white space; also of a failed run
};

// Runs a tool to its end within limit, as RunTool does, keeping what it printed.
ToolRun RunToolSaying(const Context& ctx, const Command& cmd, Duration limit,
                      size_t max_bytes = 1 << 20);

}  // namespace zorv::base
