// The WebSocket client of the program (ws and wss). Every connection runs on one small shared set
// of I/O threads, its operations kept in order on a strand of its own; the calls here wait for
// them. One task reads while any number of tasks write: each message goes out whole, in the order
// the writes were called. Beast's own idle timeout and pings stay off: the caller keeps the link
// alive in its own words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::net {

struct WebSocketOptions {
  // Certificate authorities to trust (a PEM file) instead of the system's; for tests.
  std::string ca_file;
  // The largest message Read accepts; a larger one fails the read. 0: no limit.
  uint64_t read_limit = 0;
};

// The error kind of an upgrade the server answered with another status than 101.
struct UpgradeRefused {
  int status = 0;
  std::string reason;  // the reason phrase the server sent
};

// The error kind of a read that ended because the peer closed the connection.
struct ClosedByPeer {
  int code = 0;  // the close code the peer gave (1005 when it gave none)
  std::string reason;
};

// A connection that the peer or Close ended.
inline const base::Error kWebSocketClosed = base::New("websocket closed");

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  // Opens a connection to url ("ws://" or "wss://"): the connection and the upgrade within ctx
  // (its deadline is the dial's time limit). wss checks the certificate and the host name. An
  // upgrade refused with an HTTP status fails with an UpgradeRefused kind.
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx,
                                                       std::string_view url,
                                                       const WebSocketOptions& options = {});

  // Closes at once (without a closing handshake) and waits for nothing.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The largest message the next reads accept.
  void SetReadLimit(uint64_t limit);

  // The next whole message. A close by the peer fails with a ClosedByPeer kind wrapped with
  // kWebSocketClosed; an ended ctx gives ctx's error and closes the connection.
  base::Result<WebSocketMessage> Read(const base::Context& ctx);

  // Sends one whole message and waits until it is written; safe from several tasks at once.
  // Messages go out in the order their writes were queued: queued, when set, is called once the
  // message has its place in that order, before the wait, so that a caller keeping its own order
  // can let the next writer go then.
  base::Error WriteText(const base::Context& ctx, std::string_view text,
                        const std::function<void()>& queued = nullptr);
  base::Error WriteBinary(const base::Context& ctx, std::string_view bytes);

  // Closes the connection at once: a waiting read or write fails.
  void Close();

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  base::Error write(const base::Context& ctx, std::string_view data, bool binary,
                    const std::function<void()>& queued);

  std::shared_ptr<Impl> impl_;
};

// Whether host (without port or brackets) is "localhost" or a loopback IP address
// (127.0.0.0/8 or ::1).
bool IsLoopbackHost(std::string_view host);

// An address cut into its parts: the scheme in lower case, the authority as written (user,
// host and port), the host without port or brackets, and the path without query or fragment.
struct AddressParts {
  std::string scheme, authority, host, path;
};
base::Result<AddressParts> SplitAddress(std::string_view url);

}  // namespace zorv::net
