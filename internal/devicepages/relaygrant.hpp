// The relay allowance ledger: grants of relayed (TURN) traffic asked of Zorv Cloud for direct
// links that can't be made otherwise, the bytes each open grant has carried, kept in relay.json so
// that grants open when the program ended are settled at the next start, and the reports of what
// finished grants carried, sent in batches. A refusal of the monthly allowance is remembered for
// 15 minutes so that links don't ask again and again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "cloud/cloud.hpp"
#include "relay/direct.hpp"

namespace zorv::devicepages {

// The ledger is the relay allowance source of direct links.
using relay::Grant;
using relay::ICEServer;
using relay::Relayer;

// The account as the ledger needs it: the cloud client and the session token; no client and an
// empty token when there is no account yet.
struct relayAccount {
  std::shared_ptr<const cloud::Client> client;
  std::string token;
};

// The ledger file relay.json: the bytes each open grant carried so far, and the settlements not
// yet reported; empty members left out.
struct relayLedger {
  std::map<std::string, int64_t> open;
  std::vector<cloud::RelaySettle> pending;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("open", &relayLedger::open, json::kOmitEmpty),
                           json::F("pending", &relayLedger::pending, json::kOmitEmpty));
  }
};

// What the ledger is given of the program.
struct relayOptions {
  // Reads the application's account under its lock.
  std::function<relayAccount()> account;
  // Tells the Devices page that the usage figures changed.
  std::function<void()> devicesChanged;
  std::optional<base::Logger> log;                         // none: the program's default logger
  std::function<base::Time()> now;                         // none: the system clock
  base::Duration reportWithin = std::chrono::seconds(20);  // the limit of one report
};

class cloudRelay : public Relayer {
 public:
  // How long a refusal of the allowance is given again without asking.
  static constexpr base::Duration kRefusalFor = std::chrono::minutes(15);

  ~cloudRelay() override;

  base::Result<devicepages::Grant> Grant(const base::Context& ctx) override;
  void Progress(const std::string& id, int64_t used) override;
  void Settle(const std::string& id, int64_t used) override;
  // The last usage the cloud reported; all zero until the first report.
  cloud::RelayUsage Usage();

  // Waits until no report is under way or ctx ends; for tests and the program's exit.
  bool Wait(const base::Context& ctx);

 private:
  friend std::unique_ptr<cloudRelay> newCloudRelay(relayOptions options, std::string ledger);
  cloudRelay(relayOptions options, std::string ledger);

  // Writes the ledger whole from a copy taken under the lock; failures are silent.
  void save();
  // Puts settlements back at the end of pending.
  void requeue(std::vector<cloud::RelaySettle> settlements);
  // Reports the pending settlements, one report at a time.
  void flush();
  // Starts flush on the ledger's task group.
  void startFlush();
  relayAccount account();

  relayOptions opt_;
  const std::string ledger_;
  base::Mutex mu_;
  std::vector<cloud::RelaySettle> pending_;
  base::Time refused_;
  base::Error limit_;
  cloud::RelayUsage usage_;
  bool flushing_ = false;
  std::map<std::string, int64_t> open_;

  // Saves run one at a time, and a copy older than one already written is dropped, so that the
  // file always holds one whole state no older than the last finished save.
  std::mutex save_mu_;
  uint64_t save_seq_ = 0;   // under mu_
  uint64_t saved_seq_ = 0;  // under save_mu_
  base::Tasks tasks_{2};
};

// The ledger kept in the file at ledger; settlements left in it by an earlier run are reported
// soon. Never fails: an unreadable ledger is left alone and the ledger starts empty.
std::unique_ptr<cloudRelay> newCloudRelay(relayOptions options, std::string ledger);

}  // namespace zorv::devicepages
