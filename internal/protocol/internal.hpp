// Pieces shared by the handler's files.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/chan.hpp"
#include "ipc/ipc.hpp"
#include "protocol/protocol.hpp"

namespace zorv::protocol {

// One open connection and the broadcast lines waiting to be written to it.
struct Handler::client {
  client(std::shared_ptr<ipc::Conn> c, size_t queue) : conn(std::move(c)), outbox(queue) {}
  std::shared_ptr<ipc::Conn> conn;
  base::Chan<std::shared_ptr<const std::string>> outbox;
};

// A JSON object of the keys, in key order.
std::string encodeObject(const Handler::Reply& keys);
// s as a JSON string.
std::string jsonText(std::string_view s);
// The prober's answer made to fit kListBudget: the longest of its lists of subtitles, variants and
// choices loses its last items until it fits. An answer without such lists stays as it is.
std::string fitProbe(std::string probe);
// Whether text is an http or https address with a host.
bool isWebAddress(std::string_view text);

}  // namespace zorv::protocol
