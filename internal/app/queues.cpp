/*
 * Turns page calls into calls on the queues of the service that App holds. Two routes lead there:
 * some lambdas go through svc->Queues(), while those wrapped by withEngine act on svc->Engine and
 * answer with an error alone. The table gets a function that fetches the service, not the service
 * itself, so Methods() can run before one is attached; until then these methods answer that zorv
 * is still starting.
 */
#include "app/queues.hpp"

#include <optional>
#include <vector>

#include "app/app.hpp"
#include "bind/bind.hpp"
#include "engine/queue_control.hpp"

namespace zorv::app {
namespace {

using bind::Svc;

// A served method that runs op on the running service's engine and answers op's error.
template <class... A>
auto withEngine(base::Error (*op)(engine::Engine&, A...)) {
  // op is a plain function pointer captured by value, so the returned lambda doesn't depend on
  // withEngine's frame.
  return [op](const base::Context&, const Svc& svc, A... a) -> base::Error {
    return op(*svc->Engine, std::move(a)...);
  };
}

}  // namespace

std::map<std::string, ui::Method> QueuesService::Methods() {
  bind::Table t([&app = app_] { return app.service(); });
  t.Served("List", [](const base::Context&, const Svc& svc) { return svc->Queues().List(); });
  t.Served("Save", [](const base::Context&, const Svc& svc, config::Queue q) {
    return svc->Queues().SaveQueue(std::move(q));
  });
  t.Served("Delete", [](const base::Context&, const Svc& svc, std::string id, bool downloads) {
    return svc->Queues().DeleteQueue(id, downloads);
  });
  t.Served("Arrange", [](const base::Context&, const Svc& svc, std::vector<std::string> ids) {
    return svc->Queues().ArrangeQueues(ids);
  });
  // The plus turns the lambda into a function pointer; without it the compiler can't deduce A...
  // from a closure type. The empty error is returned whatever the id, and reaches the page as
  // null.
  t.Served("Start", withEngine(+[](engine::Engine& e, std::string id) {
             e.Queues().StartQueue(id);
             return base::Error{};
           }));
  t.Served("Stop", withEngine(+[](engine::Engine& e, std::string id) {
             e.Queues().StopQueue(id);
             return base::Error{};
           }));
  // Ids move one after another, and an unknown one ends the call without undoing earlier moves.
  t.Served("Move",
           withEngine(+[](engine::Engine& e, std::vector<std::string> ids, std::string queue) {
             return e.Queues().MoveToQueue(ids, queue);
           }));
  // The queue comes first here, while Move takes it last.
  t.Served("Reorder",
           withEngine(+[](engine::Engine& e, std::string queue, std::vector<std::string> ids) {
             return e.Queues().Reorder(queue, ids);
           }));
  t.Served("Reverse", withEngine(+[](engine::Engine& e, std::string queue) {
             e.Queues().Reverse(queue);
             return base::Error{};
           }));
  t.Served("ToFront",
           withEngine(+[](engine::Engine& e, std::string id) { return e.Queues().ToFront(id); }));
  t.Served("StartNow",
           withEngine(+[](engine::Engine& e, std::string id) { return e.Queues().StartNow(id); }));
  t.Served("Countdown",
           [](const base::Context&, const Svc& svc) -> std::optional<service::Countdown> {
             return svc->Queues().PendingCountdown();
           });
  t.Served("CancelCountdown",
           [](const base::Context&, const Svc& svc) { svc->Queues().CancelCountdown(); });
  t.Served("ActNow", [](const base::Context&, const Svc& svc) { svc->Queues().ActNow(); });
  return t.Take();
}

}  // namespace zorv::app
