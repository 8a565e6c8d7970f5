// Single files sent between computers: offered with a message, fetched by the receiver from a
// part file that survives interruptions, and moved into the inbox under a free name.

#include <sys/stat.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "devsync/file_sends.hpp"
#include "devsync/loop_steps.hpp"
#include "devsync/syncer.hpp"

namespace zorv::devsync {

FileSends Syncer::Sends() { return FileSends(*this); }

namespace {

// A computer's name made fit for a file name: characters a Windows computer refuses and
// leading dots dropped, so that a name such as "a/../../x" stays one plain name.
std::string safeWho(std::string_view who) {
  // Slashes go and inner dots stay, so "a/../../x" comes out as "a....x", one path part.
  std::string out;
  for (char c : who) {
    // The cast matters where char is signed: bytes of a UTF-8 letter would be negative there and
    // be dropped as control characters.
    if (static_cast<unsigned char>(c) <= 31 ||
        std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      continue;
    out += c;
  }
  while (!out.empty() && out.front() == '.') out.erase(0, 1);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "another computer" : out;
}

}  // namespace

// Only the text after the last separator of either kind counts: "C:\docs\a.txt" gives "a.txt",
// while "docs/" leaves nothing and takes the fallback.
std::string arrivingName(std::string_view name, std::string_view fallback, std::string_view who) {
  const size_t sep = name.find_last_of("/\\");
  const std::string last(sep == std::string_view::npos ? name : name.substr(sep + 1));
  if (!last.empty() && last != "." && Portable(last) && !Ignored(last)) return last;
  std::string made = std::string(fallback) + safeWho(who);
  // safeWho looks at characters only, so the joined name is tested again as a whole before it is
  // used.
  if (!Portable(made) || Ignored(made)) made = std::string(fallback) + "another computer";
  return made;
}

// The name is free only at the moment of the check and nothing reserves it, so the caller must
// still move the file with renameNoReplace.
std::string freeName(const std::string& folder, const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  // Only a dot after the last separator starts an extension, and the last dot wins:
  // "report.tar.gz" is numbered as "report.tar (2).gz".
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  // A name longer than the folder's disk holds (another system's disk may hold longer ones) is
  // shortened in its stem, the extension kept when it fits beside the number.
  const size_t max = nameMax(folder);
  auto fitted = [&](const std::string& number) {
    // With max 255, ".txt" and " (2)" take 4 bytes each and leave 247 for the stem. The strict
    // comparison keeps at least one byte for the stem and the unsigned subtraction from wrapping.
    if (ext.size() + number.size() < max)
      return std::string(detail::fitBytes(stem, max - ext.size() - number.size())) + number + ext;
    // An extension too long to keep is cut together with the stem. The number goes last, uncut, so
    // that successive candidates still differ.
    return std::string(detail::fitBytes(stem + ext, max - std::min(max, number.size()))) + number;
  };
  std::string candidate = folder + "/" + fitted("");
  for (int n = 2; exists(candidate); n++)
    candidate = folder + "/" + fitted(base::Sprintf(" (%d)", n));
  return candidate;
}

// All paths are checked before the first offer is recorded, so one bad path means nothing is sent.
// A failed message later withdraws only its own offer; those already told stay, and the rest are
// never recorded.
base::Error FileSends::Send(const base::Context& ctx, const std::string& device,
                            const std::string& device_name, const std::vector<std::string>& paths) {
  std::vector<Outgoing> offers;
  for (const std::string& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return base::Errorf("%s isn't a file that's there", lastElement(p));
    offers.push_back(Outgoing{detail::newID(), device, device_name, p, st.st_size,
                              st.st_mtim.tv_sec, s_.cfg_.Now()});
  }
  for (const Outgoing& o : offers) {
    Syncer::toSave pending;
    {
      // The offer is recorded before the other computer hears of it, so its id is already known
      // when a request for it comes. The lock ends before the save and the message, which can be
      // slow.
      std::lock_guard lock(s_.mu_);
      s_.saved_.outgoing.push_back(o);
      pending = s_.saveLaterLocked();
    }
    s_.save(std::move(pending));
    const fileMessage m{o.ID, lastElement(o.Path), o.Size, o.Mod};
    if (base::Error err =
            s_.cfg_.Transport->Tell(ctx, device, "sync-file", base::json::Marshal(m))) {
      Cancel(o.ID);
      return base::Errorf("couldn't tell %s: %w", device_name, err);
    }
  }
  s_.cfg_.Changed();
  return {};
}

// An id belongs to one list or the other, so both are searched; an unknown id removes nothing.
void FileSends::Cancel(const std::string& id) {
  Syncer::toSave pending;
  {
    std::lock_guard lock(s_.mu_);
    std::erase_if(s_.saved_.outgoing, [&](const Outgoing& o) { return o.ID == id; });
    std::erase_if(s_.saved_.incoming, [&](const Incoming& i) { return i.ID == id; });
    s_.dropTransferIfGoneLocked(id);
    pending = s_.saveLaterLocked();
  }
  s_.save(std::move(pending));
  s_.cfg_.Changed();
}

void LoopSteps::receive(const base::Context& ctx, const Incoming& offer) {
  // Clears the receiving mark on every way out, early returns included. It holds a reference to
  // the id, so offer must outlive this call.
  struct done {
    Syncer* s;
    const std::string& id;
    ~done() { s->setReceiving(id, false); }
  } unmark{&s_, offer.ID};
  s_.awaitTidy();
  const std::string inbox = base::CleanPath(s_.cfg_.Inbox ? s_.cfg_.Inbox() : "");
  if (base::Error err = base::MakeDirs(inbox, 0755)) return failed(offer.ID, err);
  // Named by the offer's id alone, so a later attempt comes back to the same part file.
  const std::string part = partsDir(inbox) + "/file-" + offer.ID + ".part";
  {
    std::lock_guard lock(s_.mu_);
    // Only the progress is replaced; the retry count in the same record carries over, so waits
    // keep following from earlier failures.
    s_.transfers_[offer.ID].progress = Transfer{.Done = 0, .State = "moving"};
  }
  base::Error err = s_.fetch(ctx, offer.Device, part, offer.Size, offer.Mod,
                             Request{.Op = "file", .ID = offer.ID}, [this, &offer](int64_t n) {
                               {
                                 // The lock is taken for each report and released before Changed,
                                 // so fetch must not be called with it held.
                                 std::lock_guard lock(s_.mu_);
                                 Transfer& t = s_.progressOf(offer.ID);
                                 t.Done += n;
                                 t.State = "moving";
                                 t.Error.clear();
                               }
                               s_.cfg_.Changed();
                             });
  // Here the offer is dropped instead of being scheduled for another try.
  if (base::Is(err, ErrNotSent)) return s_.Sends().Cancel(offer.ID);
  if (err) {
    // When the context has ended, the stop isn't counted as a failure, and the offer stays listed.
    if (!ctx.Done()) failed(offer.ID, err);
    return;
  }
  const std::string final_path = freeName(inbox, offer.Name);
  // The name was made safe when the offer arrived; this keeps a file from ever landing anywhere
  // but directly in the inbox.
  if (final_path.rfind('/') != inbox.size() || !final_path.starts_with(inbox))
    return failed(offer.ID, base::New("not a file name"));
  // The move comes before the offer is forgotten: if it fails, the offer is still listed and a
  // retry is scheduled.
  if (base::Error moved = renameNoReplace(part, final_path)) return failed(offer.ID, moved);
  Syncer::toSave pending;
  {
    std::lock_guard lock(s_.mu_);
    std::erase_if(s_.saved_.incoming, [&](const Incoming& i) { return i.ID == offer.ID; });
    s_.dropTransferIfGoneLocked(offer.ID);
    pending = s_.saveLaterLocked();
  }
  s_.save(std::move(pending));
  s_.tidyParts(offer.ID, {inbox});
  s_.tell(s_.detached(), offer.Device, "sync-got-file",
          base::json::Marshal(fileMessage{.id = offer.ID}));
  s_.cfg_.Received(offer.DeviceName, final_path);
  s_.cfg_.Changed();
}

void LoopSteps::failed(const std::string& id, const base::Error& err) {
  {
    std::lock_guard lock(s_.mu_);
    Syncer::transferState& t = s_.transfers_[id];
    // The count before this failure sets the wait: the first failure uses backoff(0), the second
    // backoff(1).
    const int n = t.retries++;
    t.retryAt = s_.cfg_.Now().Add(backoff(n));
    // The bytes counted so far are carried into the new progress, so a failure doesn't reset the
    // amount shown.
    const int64_t was = t.progress ? t.progress->Done : 0;
    t.progress = Transfer{.Done = was,
                          .State = base::Is(err, ErrPeerUnreachable) ? "waiting" : "failed",
                          .Error = err.Message()};
  }
  s_.cfg_.Changed();
}

}  // namespace zorv::devsync
