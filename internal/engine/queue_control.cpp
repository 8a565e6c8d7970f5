#include "engine/queue_control.hpp"

namespace zorv::engine {

QueueControl Engine::Queues() { return QueueControl(*this); }

bool QueueControl::QueueRunning(std::string_view id) const { return e_.QueueRunning(id); }

void QueueControl::StartQueue(std::string_view id) { e_.StartQueue(id); }

void QueueControl::StopQueue(std::string_view id) { e_.StopQueue(id); }

base::Error QueueControl::MoveToQueue(const std::vector<std::string>& ids, std::string_view queue) {
  return e_.MoveToQueue(ids, queue);
}

base::Error QueueControl::Reorder(std::string_view queue, const std::vector<std::string>& ids) {
  return e_.Reorder(queue, ids);
}

void QueueControl::Reverse(std::string_view queue) { e_.Reverse(queue); }

base::Error QueueControl::ToFront(std::string_view id) { return e_.ToFront(id); }

base::Error QueueControl::StartNow(std::string_view id) { return e_.StartNow(id); }

void QueueControl::RenameQueue(std::string_view queue, const naming::Template& tmpl) {
  e_.RenameQueue(queue, tmpl);
}

}  // namespace zorv::engine
