// The page's service for download queues: listing, saving, deleting and ordering queues, starting
// and stopping them, moving and ordering their downloads, and the when-done countdown. Each method
// is a thin call into the running service or its engine; changes come back to the page as the
// settings, queue and download events the application already sends.
#pragma once

#include <map>
#include <string>

#include "ui/ui.hpp"

namespace zorv::app {

class App;

class QueuesService {
 public:
  explicit QueuesService(App& app) : app_(app) {}
  // The methods the page calls as zorv.services.QueuesService.<name>.
  std::map<std::string, ui::Method> Methods();

 private:
  App& app_;
};

}  // namespace zorv::app
