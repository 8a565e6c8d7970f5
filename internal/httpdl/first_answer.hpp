// The answer to a run's first request, held open until its body has somewhere to go.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "httpdl/transfer.hpp"
#include "net/net.hpp"

namespace zorv::httpdl::detail {

// What the run and its first connection share while the first answer's head is looked at.
struct answerHandover {
  enum class State { kWaiting, kHead, kTaken, kClosing, kEnded };
  explicit answerHandover(base::Context c) : ctx(std::move(c)) {}

  // The connection's side: publishes the head and waits for the run's answer; an error when the
  // answer is closed unread.
  base::Error hold(const net::Response& answer_head);
  // The connection's side: the request ended with err; true when the fetch had taken it on.
  bool ended(const base::Error& err);

  const base::Context ctx;  // the run's: the first request is made before the fetch starts
  base::Mutex mu;
  base::CondVar cv;
  State state = State::kWaiting;
  net::Response head;
  base::Error err;  // the request's failure before its head
};

// The answer to the run's first request. Its head is needed before its body can be put anywhere
// (the size, the name, the part file), so the request runs on the connection that will read the
// body: it hands the head over and waits in its head check until the fetch takes the answer on,
// or the run closes it unread. The run holds the answer through this handle.
class firstAnswer {
 public:
  // Starts the first connection on the transfer's task group, asking for the whole file (an open
  // range from 0), and waits for the answer's head.
  static base::Result<std::unique_ptr<firstAnswer>> open(transfer& d, const base::Context& ctx);

  // Closes an answer that the fetch did not take on, and waits for its connection to end.
  ~firstAnswer();
  firstAnswer(const firstAnswer&) = delete;
  firstAnswer& operator=(const firstAnswer&) = delete;

  const net::Response& head() const { return shared_->head; }
  // The fetch takes the answer on: its connection reads the body into the first segment and
  // goes on as one of the fetch's connections.
  void take();

 private:
  explicit firstAnswer(std::shared_ptr<answerHandover> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<answerHandover> shared_;
};

}  // namespace zorv::httpdl::detail
