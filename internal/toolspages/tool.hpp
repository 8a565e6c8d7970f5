// What every tool of the Tools page has: the Tools page's service it belongs to (the job
// registry, the one prober, the show look-up and the page events) and the seam to the window
// application. Each tool's class (read.hpp, fill.hpp, rename.hpp, convert.hpp, look.hpp,
// dupes.hpp, check.hpp, tags.hpp) adds its page calls to the service's table with addMethods.
#pragma once

namespace zorv::service {
class Service;
}  // namespace zorv::service

namespace zorv::bind {
class Table;
}  // namespace zorv::bind

namespace zorv::toolspages {

class ToolsService;
struct ToolsSeam;
struct LookRequest;

class tool {
 public:
  tool(ToolsService& tools, const ToolsSeam& seam) : tools_(tools), seam_(seam) {}
  tool(const tool&) = delete;
  tool& operator=(const tool&) = delete;

 protected:
  ToolsService& tools_;
  const ToolsSeam& seam_;
};

}  // namespace zorv::toolspages
