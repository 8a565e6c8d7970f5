// The slow requests of every browser connection, run on a bounded group of threads with a fair
// share for each connection: a connection's requests wait in a queue of their own, the queues are
// served in turn, and no connection runs more than its share at once. A page that makes one
// browser ask about many slow links then holds up only that browser's requests.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "base/context.hpp"
#include "base/tasks.hpp"

namespace zorv::protocol {

class fairLine {
 public:
  // limit: the most requests run at once, over every connection; each: the most of one
  // connection's requests run at once.
  fairLine(size_t limit, size_t each);
  fairLine(const fairLine&) = delete;
  fairLine& operator=(const fairLine&) = delete;

  // Queues fn for the connection named by key; false once the line is closed.
  bool Go(const void* key, std::function<void()> fn);
  // Forgets what still waits for the connection; its running requests end on their own.
  void Drop(const void* key);
  // Refuses further requests and forgets every waiting one.
  void Close();
  // Waits until no request runs or ctx ends.
  bool Wait(const base::Context& ctx);

 private:
  struct queue {
    std::deque<std::function<void()>> waiting;
    size_t running = 0;
  };
  // Starts what the limits let start now.
  void pump();
  void finished(const void* key);

  const size_t limit_;
  const size_t each_;
  std::mutex mu_;
  std::map<const void*, queue> queues_;
  std::deque<const void*> turns_;  // connections with waiting requests, in serving order
  size_t running_ = 0;
  bool closed_ = false;
  base::Tasks tasks_;
};

}  // namespace zorv::protocol
