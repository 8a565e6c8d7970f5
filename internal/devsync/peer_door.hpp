// What other computers tell the syncer and ask of it: the link messages ("sync-link" and the
// others), and the requests for an index, a folder list or a file's bytes.
//
// A PeerDoor is a narrow handle on its syncer (Syncer::Peers), taken for a call or a few; it must
// not outlive the syncer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "devsync/syncer.hpp"
#include "devsync/transport.hpp"

namespace zorv::devsync {

class PeerDoor {
 public:
  explicit PeerDoor(Syncer& syncer) : s_(syncer) {}

  // Takes a message of one of the types in Messages from the other computer.
  void Told(const base::Context& ctx, const std::string& device, const std::string& device_name,
            const std::string& type, std::string_view body);
  // Answers a request of the other computer.
  std::pair<Response, std::unique_ptr<Body>> Serve(const base::Context& ctx,
                                                   const std::string& device,
                                                   const Request& request);
  // Answers a request that arrived as JSON text.
  std::pair<Response, std::unique_ptr<Body>> ServeJSON(const base::Context& ctx,
                                                       const std::string& device,
                                                       std::string_view raw);

 private:
  // Adds the link another computer asked for, into the folder it picked here or a new one in the
  // inbox, and answers with "sync-linked".
  void linked(const std::string& device, const std::string& device_name, const linkMessage& m);
  // The answers to "index" (the link's files and base), "read" (a file of a link) and "file" (a
  // single file sent from here).
  std::pair<Response, std::unique_ptr<Body>> serveIndex(const std::string& device,
                                                        const Request& request);
  std::pair<Response, std::unique_ptr<Body>> serveRead(const std::string& device,
                                                       const Request& request);
  std::pair<Response, std::unique_ptr<Body>> serveFile(const std::string& device,
                                                       const Request& request);

  Syncer& s_;
};

}  // namespace zorv::devsync
