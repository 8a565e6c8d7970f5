// The steps of the syncer's loop, one at a time: a pass over the due links and offered files, a
// link's session, the wait after a failed one, the other computer's listing of a link, taking an
// offered file, and the wait after a failed transfer. Run drives them; tests take them one by one.
//
// A LoopSteps is a narrow handle on its syncer (Syncer::Loop), taken for a call or a few; it must
// not outlive the syncer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "devsync/syncer.hpp"

namespace zorv::devsync {

class LoopSteps {
 public:
  explicit LoopSteps(Syncer& syncer) : s_(syncer) {}

  // Starts a session for each due link and takes each offered file.
  void pass(const base::Context& ctx);
  // One session of the link: scan, listing, plan and apply.
  void session(const base::Context& ctx, const std::string& id);
  // Puts the link off after a failed session, and says why on its status.
  void wait(const std::string& id, const base::Error& err, const devsync::Link& link);
  // The other computer's listing of the link, as its text came.
  base::Result<listingPieces> listing(const base::Context& ctx, const devsync::Link& link);
  // The other computer's files and base for the link from that text, without the entries that
  // can't be synced here.
  base::Result<Syncer::listed> decoded(const devsync::Link& link, const listingPieces& text);
  // Fetches a file another computer offers into the inbox.
  void receive(const base::Context& ctx, const Incoming& offer);
  // Puts a single-file transfer off after a failure, and shows why.
  void failed(const std::string& id, const base::Error& err);
  // When the link or transfer is tried again; zero when it isn't waiting.
  base::Time retryAt(const std::string& id);

 private:
  // The plan of a session from the other computer's listing, or none when the session stops
  // there (the listing is unreadable, or the brake holds the plan), its status set.
  std::optional<std::vector<Action>> planned(const devsync::Link& link,
                                             const detail::SharedScan& scanned,
                                             const std::shared_ptr<const Index>& base,
                                             const listingPieces& text, bool moved);

  Syncer& s_;
};

}  // namespace zorv::devsync
