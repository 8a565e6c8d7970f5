#include "crash.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/format.hpp"

namespace zorv::cmd {

namespace {

struct fatalSignal {
  int number;
  const char* name;
  const char* what;
};

constexpr std::array<fatalSignal, 7> kFatal = {{
    {SIGSEGV, "SIGSEGV", "segmentation fault"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic error"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "aborted"},
    {SIGTRAP, "SIGTRAP", "trap"},
    {SIGSYS, "SIGSYS", "bad system call"},
}};

constexpr size_t kFrames = 64;
constexpr size_t kAltStack = 64 * 1024;

std::atomic<int> crash_fd{-1};
// The actions in place before ours, put back before the signal is delivered again. Written once
// while installing, before any handler can run.
struct sigaction previous[kFatal.size()];
// The main thread's stack for the handler, so that a stack overflow can still be reported.
alignas(16) char alt_stack[kAltStack];

// Runs in the signal handler, where only async-signal-safe calls are allowed: the plain write,
// not the file layer.
void put(int fd, const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// "0x" and the lower-case hex digits of v, into buf (at least 19 bytes).
const char* hex(uintptr_t v, char* buf) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  char* p = buf;
  *p++ = '0';
  *p++ = 'x';
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
  return buf;
}

void report(int fd, const fatalSignal& sig, const siginfo_t* info, void* const* frames, int count) {
  put(fd, "\nzorv crashed: signal ");
  put(fd, sig.name);
  put(fd, " (");
  put(fd, sig.what);
  put(fd, ")");
  if (info->si_code > 0 && sig.number != SIGABRT && sig.number != SIGSYS) {
    char buf[20];
    put(fd, " at address ");
    put(fd, hex(reinterpret_cast<uintptr_t>(info->si_addr), buf));
  }
  put(fd, "\nbacktrace of the crashing thread:\n");
  backtrace_symbols_fd(frames, count, fd);
}

void onFatal(int number, siginfo_t* info, void*) {
  int saved_errno = errno;
  size_t i = 0;
  while (i < kFatal.size() && kFatal[i].number != number) i++;
  if (i == kFatal.size()) return;
  void* frames[kFrames];
  int count = backtrace(frames, static_cast<int>(kFrames));
  report(STDERR_FILENO, kFatal[i], info, frames, count);
  int fd = crash_fd.load();
  if (fd >= 0) report(fd, kFatal[i], info, frames, count);
  ::sigaction(number, &previous[i], nullptr);
  // A fault happens again when the handler returns and reaches the previous action; a signal
  // that was sent (or raised by abort) is raised again, to be delivered once this returns.
  bool fault = info->si_code > 0 && number != SIGABRT;
  if (!fault) ::raise(number);
  errno = saved_errno;
}

base::Error install() {
  // backtrace loads its unwinder on first use, which allocates: do that now, not in the handler.
  void* warm[1];
  backtrace(warm, 1);
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t ours{};
    ours.ss_sp = alt_stack;
    ours.ss_size = sizeof alt_stack;
    ::sigaltstack(&ours, nullptr);
  }
  for (size_t i = 0; i < kFatal.size(); i++) {
    struct sigaction action {};
    action.sa_sigaction = onFatal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(kFatal[i].number, &action, &previous[i]) != 0) {
      return base::Errorf("handling %s: %s", kFatal[i].name, std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

base::Error reportCrashesTo(int fd) {
  static std::once_flag once;
  static base::Error installed;
  std::call_once(once, [] { installed = install(); });
  crash_fd.store(installed ? -1 : fd);
  return installed;
}

}  // namespace zorv::cmd
