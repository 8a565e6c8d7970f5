#include "signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.hpp"

namespace zorv::cmd {

namespace {

// The pipe that the handler writes to; one signal task runs at a time.
std::atomic<int> signal_pipe{-1};

void onSignal(int number) {
  int saved_errno = errno;
  int fd = signal_pipe.load();
  if (fd >= 0) {
    char byte = static_cast<char>(number);
    // The pipe never blocks: when it is full, the task has a signal to act on already. A signal
    // handler may only make async-signal-safe calls: the plain write, not the file layer.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

base::Error signalTask::Catch() {
  if (write_ >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("making the signal pipe: %s", std::strerror(errno));
  }
  read_ = fds[0];
  write_ = fds[1];
  signal_pipe.store(write_);
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      base::Error err = base::Errorf("handling signal %d: %s", sig, std::strerror(errno));
      Stop();
      return err;
    }
  }
  return {};
}

base::Error signalTask::Start(std::function<void()> quit) {
  if (base::Error err = Catch()) return err;
  stopping_ = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::jthread([fd = read_, stopping = stopping_, quit = std::move(quit)] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char byte = 0;
      ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A signal that comes while the task stops finds the application ending already.
      if (n == 1 && byte != 0 && !stopping->load()) quit();
      return;  // a signal was handled, or Stop wrote its zero byte
    }
  });
  return {};
}

// The self-pipe is a pipe, not a file: the task and Stop use the system calls on it.
void signalTask::Stop() {
  if (write_ < 0) return;
  // The handlers stay: a later signal lands in no pipe and is ignored, as after the first one.
  signal_pipe.store(-1);
  if (stopping_) stopping_->store(true);
  char zero = 0;
  // A full pipe already holds a wake-up.
  (void)!::write(write_, &zero, 1);
  if (thread_.joinable()) thread_.join();
  ::close(read_);
  ::close(write_);
  read_ = write_ = -1;
}

signalTask::~signalTask() { Stop(); }

}  // namespace zorv::cmd
