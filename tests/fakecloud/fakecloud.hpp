// A loopback stand-in for Zorv Cloud: the account's REST interface and the device relay
// ("/v1/connect") on one port of 127.0.0.1, served by one Beast server on one I/O thread.
//
// Sign-in codes go to a mailbox the test reads; device registrations are checked against their
// device proof; the relay admits registered devices after checking their signed challenge,
// delivers a message once when it is sent, keeps it until it is acknowledged and delivers it
// again on every new connection of its receiver (or when a test asks), answers
// "send" and "push" by ref, keeps push bodies per endpoint and answers "push-gone" for endpoints
// marked gone. Faults on demand: replies of any status, type and body per path, delays, swallowed
// pings, close codes, refused upgrades. A request log and a settable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::fakecloud {

struct Options {
  // Speak TLS (https and wss) with a certificate made at start for these host names (the
  // loopback names when empty), signed by itself; clients trust it through CertificateFile().
  bool tls = false;
  std::vector<std::string> names;
};

// One device of an account as the fake keeps it.
struct Device {
  std::string id, name, kind, box;
  int64_t added = 0;  // Unix milliseconds
};

// A reply the fake gives in place of the real one.
struct Fault {
  int status = 500;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::chrono::milliseconds delay{0};
};

// A relay message kept for its receiver until acknowledged.
struct Stored {
  std::string id, from, to;
  std::string body;  // the bytes as the sender gave them (base64url text)
};

class Cloud {
 public:
  Cloud();
  explicit Cloud(Options options);
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  uint16_t Port() const;
  // "ws://127.0.0.1:<port>" (wss with tls): the relay address the program is given.
  std::string RelayURL() const;
  // "http://127.0.0.1:<port>" (https with tls).
  std::string BaseURL() const;
  std::string CertificateFile() const;

  // The clock of message times and device times, Unix milliseconds (the system's when unset).
  void SetClock(std::function<int64_t()> now_ms);

  // Accounts. The last sign-in code sent to the address ("" when none).
  std::string Mailbox(const std::string& email) const;
  // The account of the address, made when missing; its id.
  std::string Account(const std::string& email);
  // A session token for the address's account.
  std::string Token(const std::string& email);
  // Lists a device on the account without a proof.
  void AddDevice(const std::string& email, const Device& device);
  void RemoveDevice(const std::string& id);
  std::vector<Device> Devices(const std::string& email) const;

  // The REST requests so far as "METHOD /path" (query left out), and their bodies.
  std::vector<std::string> Requests() const;
  std::vector<std::string> Bodies(const std::string& path) const;
  // Answers the next `times` requests for path with the fault (-1: every one).
  void FailPath(const std::string& path, Fault fault, int times = -1);
  // Grants TURN servers at this "turn:" address with time-limited credentials made from the
  // secret (a coturn of the test's); a placeholder server that nothing answers otherwise.
  void SetTurn(std::string url, std::string secret);
  // Settlements reported to "/v1/relay/turn", refused requests' included.
  std::vector<std::string> Settlements() const;

  // Relay faults.
  void RefuseUpgrades(bool refuse);
  // Answers "ping" with this text ("pong" at first); nothing when it is nullopt.
  void AnswerPings(std::optional<std::string> with);
  // Answers every "send" and "push" after this delay.
  void DelayAnswers(std::chrono::milliseconds delay);
  // Answers every "send" with an "error" frame of this code and message ("" code: off).
  void RefuseSends(const std::string& code, const std::string& message);
  // Sends this frame text to the device's connections.
  void SendFrame(const std::string& device, const std::string& text);
  // Closes every connection of the device (every one when empty) with the close code.
  void Close(const std::string& device, int code);
  // Delivers the device's unacknowledged messages again on its connections.
  void Redeliver(const std::string& device);
  void MarkGone(const std::string& endpoint);

  // Relay state.
  int Connections(const std::string& device) const;  // admitted and open now
  int Dials() const;                                 // upgrades asked for, refused ones too
  std::vector<Stored> Pending(const std::string& device) const;
  std::vector<std::string> Pushes(const std::string& endpoint) const;
  // An endpoint of the fake's push sink, "<base>/push/<name>": what the relay takes for it is
  // kept as a push service would hand it to the phone (Pushes, in base64url).
  std::string PushEndpoint(const std::string& name) const;
  // Every frame text the relay received, in order.
  std::vector<std::string> Frames() const;
  int Acks() const;

  // Waits until cond holds (checked after every change), at most timeout.
  bool WaitFor(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::fakecloud
