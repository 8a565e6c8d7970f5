// The answer to a run's first request, held open until its body has somewhere to go.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpdl/transfer.hpp"
#include "net/net.hpp"

namespace zorv::httpdl::detail {

// The answer to the run's first request. Its head is needed before its body can be put anywhere
// (the size, the name, the part file), so the transfer runs on a thread of its own that waits in
// the head callback until the body is read, or the answer is closed unread.
class firstAnswer {
 public:
  // Asks for the whole file (an open range from 0) and waits for the answer's head.
  static base::Result<std::unique_ptr<firstAnswer>> open(transfer& d, const base::Context& ctx) {
    auto answer = std::unique_ptr<firstAnswer>(new firstAnswer());
    firstAnswer* a = answer.get();
    a->thread_ = std::thread([a, &d, ctx] { a->carry(d, ctx); });
    std::unique_lock lock(a->mu_);
    a->cv_.wait(lock, [a] { return a->state_ == State::kHead || a->state_ == State::kEnded; });
    if (a->state_ == State::kEnded) {
      base::Error err = a->err_;
      lock.unlock();
      a->thread_.join();
      return base::Fail(err);
    }
    return answer;
  }

  ~firstAnswer() {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kHead) state_ = State::kClosing;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  const net::Response& head() const { return head_; }

  // Reads the body into sink; the result is the transfer's, as transfer::stream gives it.
  base::Error read(const Sink& sink) {
    std::unique_lock lock(mu_);
    sink_ = &sink;
    state_ = State::kReading;
    cv_.notify_all();
    cv_.wait(lock, [this] { return state_ == State::kEnded; });
    return err_;
  }

 private:
  enum class State { kWaiting, kHead, kReading, kClosing, kEnded };

  firstAnswer() = default;

  // Runs the request on the answer's own thread.
  void carry(transfer& d, const base::Context& ctx);

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kWaiting;
  net::Response head_;
  base::Error err_;
  const Sink* sink_ = nullptr;  // set by read before the body flows
  std::thread thread_;
};

}  // namespace zorv::httpdl::detail
