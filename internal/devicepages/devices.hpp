// Folder sync in the window application: the pieces attachSync makes when the relay node is built
// (the direct links to the account's other computers, the relay allowance ledger and the Syncer,
// wired to the relay node's "sync-" messages), and DevicesService, the Devices page's service,
// whose every answer and the "devices:changed" event carry the page's whole picture (Devices).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "cloud/cloud.hpp"
#include "devicepages/relaygrant.hpp"
#include "devsync/syncer.hpp"
#include "relay/direct.hpp"
#include "ui/notify.hpp"
#include "ui/ui.hpp"

namespace zorv::devicepages {

class cloudSide;
class node;

inline const base::Error ErrSyncSignedOut =
    base::New("syncing needs Zorv Cloud: sign in, in Settings");
inline const base::Error ErrNotOnAccount = base::New("that computer isn't on your account");
inline const base::Error ErrNothingFinished = base::New("nothing finished to send");
// What the direct links answer every ask with when the Syncer couldn't be made.
inline constexpr std::string_view kNoSyncHere =
    "syncing with other computers isn't available there";

// One other computer of the account.
struct Computer {
  std::string ID;
  std::string Name;
  bool Online = false;  // the cloud lists it as connected
  int64_t Seen = 0;     // Unix milliseconds, as the account lists it
  std::string Route;    // how the direct link to it runs; empty when none is up

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("id", &Computer::ID), F("name", &Computer::Name),
                           F("online", &Computer::Online), F("seen", &Computer::Seen),
                           F("route", &Computer::Route));
  }
};

// A folder offered for syncing, and why.
struct SyncFolderSuggestion {
  std::string Path;
  std::string Name;
  std::string About;  // "Downloads", or the title of the followed list that downloads into it

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &SyncFolderSuggestion::Path),
                           F("name", &SyncFolderSuggestion::Name),
                           F("about", &SyncFolderSuggestion::About));
  }
};

using RelayUsage = cloud::RelayUsage;

// The Devices page's whole picture.
struct Devices {
  bool On = false;
  bool SignedIn = false;
  std::string This;
  std::optional<std::vector<Computer>> Computers = std::vector<Computer>{};
  std::optional<std::vector<devsync::LinkView>> Links = std::vector<devsync::LinkView>{};
  std::optional<std::vector<devsync::Transfer>> Outgoing = std::vector<devsync::Transfer>{};
  std::optional<std::vector<devsync::Transfer>> Incoming = std::vector<devsync::Transfer>{};
  // null when the back end is attached and no folder qualifies.
  std::optional<std::vector<SyncFolderSuggestion>> Folders = std::vector<SyncFolderSuggestion>{};
  RelayUsage Relay;

  static constexpr auto JsonFields() {
    using base::json::F;
    using D = Devices;
    return std::make_tuple(F("on", &D::On), F("signedIn", &D::SignedIn), F("this", &D::This),
                           F("computers", &D::Computers), F("links", &D::Links),
                           F("outgoing", &D::Outgoing), F("incoming", &D::Incoming),
                           F("folders", &D::Folders), F("relay", &D::Relay));
  }
};

// The folder-sync pieces of the node, made once by attachSync and closed with the node.
class devices {
 public:
  explicit devices(cloudSide& side) : side_(side) {}
  ~devices();

  // Set once by attachSync before the node runs, never changed after.
  std::shared_ptr<relay::Direct> direct;
  std::shared_ptr<cloudRelay> relay;
  std::unique_ptr<devsync::Syncer> sync;

  // The debounced "devices:changed": the first change of a burst arms one announcement, built
  // when it fires, and later changes ride on it.
  void changed();
  // Ends the pending announcement, the direct links and the Syncer's tasks, and waits for them.
  void close();

 private:
  // How long a burst of changes is gathered.
  static constexpr base::Duration kEmitAfter = std::chrono::milliseconds(200);

  cloudSide& side_;
  base::Mutex emitMu_;  // guards emitDue_
  bool emitDue_ = false;
  base::Tasks timer_{1};
};

// The Devices page's service; it keeps no state of its own.
class DevicesService {
 public:
  explicit DevicesService(cloudSide& side) : side_(side) {}
  std::map<std::string, ui::Method> Methods();

  // Each but Folders and ChooseFiles answers the picture of the moment with its error.
  Devices State();
  [[nodiscard]] std::pair<Devices, base::Error> AddLink(const std::string& device,
                                                        const std::string& folder,
                                                        const std::string& mode,
                                                        const std::string& there);
  base::Result<devsync::FolderList> Folders(const std::string& device, const std::string& path);
  [[nodiscard]] std::pair<Devices, base::Error> RemoveLink(const std::string& id);
  [[nodiscard]] std::pair<Devices, base::Error> SetPaused(const std::string& id, bool paused);
  [[nodiscard]] std::pair<Devices, base::Error> SetLinkDir(const std::string& id,
                                                           const std::string& folder);
  [[nodiscard]] std::pair<Devices, base::Error> SyncNow(const std::string& id);
  [[nodiscard]] std::pair<Devices, base::Error> Decide(const std::string& id, bool yes);
  [[nodiscard]] std::pair<Devices, base::Error> Allow(const std::string& id);
  [[nodiscard]] std::pair<Devices, base::Error> SendFiles(const std::string& device,
                                                          const std::vector<std::string>& paths);
  [[nodiscard]] std::pair<Devices, base::Error> SendDownloads(const std::string& device,
                                                              const std::vector<std::string>& ids);
  [[nodiscard]] std::pair<Devices, base::Error> Cancel(const std::string& id);
  std::vector<std::string> ChooseFiles();

  // The time limit of the calls that reach another computer.
  static constexpr base::Duration kReachFor = std::chrono::seconds(20);

 private:
  struct synced {
    std::shared_ptr<node> n;
    std::shared_ptr<devicepages::devices> d;
  };
  // The running node's folder sync, or why there is none.
  base::Result<synced> syncer();
  // The name of another computer of the account.
  base::Result<std::string> computer(node& n, const std::string& device);
  // Whether the account lists the device as connected.
  bool online(const std::string& device);
  // Runs op on the Syncer; the picture of the moment comes with its error.
  [[nodiscard]] std::pair<Devices, base::Error> run(
      const std::function<base::Error(devsync::Syncer&)>& op);

  cloudSide& side_;
};

namespace detail {
// The folders offered for syncing: the download folder, then each followed list's folder, each
// once and only when it is a folder on disk.
std::vector<SyncFolderSuggestion> suggestions(
    const std::string& download_dir, const std::vector<std::pair<std::string, std::string>>& lists);
// The notices of a file received and of a link made here.
ui::Notice receivedNotice(const std::string& device_name, const std::string& path);
ui::Notice linkedNotice(const std::string& device_name, const devsync::Link& link);
}  // namespace detail

}  // namespace zorv::devicepages
