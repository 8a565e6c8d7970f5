// Folder sync over this package's links: a Syncer asks other computers over the direct links,
// tells them through the relay node, and answers their asks with its bodies.
#pragma once

#include <memory>

#include "devsync/transport.hpp"
#include "relay/direct.hpp"
#include "relay/node.hpp"

namespace zorv::relay {

// Asks over d, kept alive by every asker.
std::shared_ptr<devsync::Asker> SyncAsker(std::shared_ptr<Direct> d);

// Tells through n, which outlives the teller.
std::shared_ptr<devsync::Teller> SyncTeller(Node& n);

// A Syncer's answer to an ask (ServeJSON's) as the direct links send it.
Served SyncServed(const devsync::Response& response, std::unique_ptr<devsync::Body> body);

}  // namespace zorv::relay
