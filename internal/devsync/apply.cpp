// Carrying out a plan on this computer's folder: every step first checks that its file is still
// as the scan saw it, so that a file the user changed meanwhile is never binned, replaced or
// moved; pulled files are fetched into part files inside the folder, resumed where an earlier
// attempt stopped and moved into place only when complete and flushed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "devsync/syncer.hpp"
#include "platform/rename.hpp"

namespace zorv::devsync {

namespace {

constexpr std::string_view kParts = ".zorv-sync";

// Said by a pull whose target changed while it was fetched: passed over like a failed guard.
const base::Error errPassedOver = base::New("the file changed while it was fetched");

// The failure of a file whose name this folder's disk can't hold.
const base::Error errNameTooLong = base::New("its name is too long for this disk");

// A base that keeps changing is saved at least this often during a plan, however big it is.
constexpr base::Duration kSaveAtLeastEvery = std::chrono::minutes(1);

// The most pulls fetched at once, ahead of their turn.
constexpr size_t kAhead = 8;

// A pull's fetch started ahead of its turn: passed over by its guard, failed before it began, or
// its result to come.
struct ahead {
  bool skip = false;
  base::Error early;
  std::future<base::Error> result;
};

int rank(std::string_view kind) {
  static constexpr std::string_view kOrder[] = {"aside", "move",   "copy", "bin",
                                                "agree", "forget", "pull"};
  for (int i = 0; i < 7; i++)
    if (kind == kOrder[i]) return i;
  return 7;
}

std::string parentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Error setTimes(int fd, int64_t mod, const std::string& path) {
  const struct timespec times[2] = {{static_cast<time_t>(mod), 0}, {static_cast<time_t>(mod), 0}};
  if (::futimens(fd, times) != 0) return base::PathError("chtimes", path, errno);
  return {};
}

// Leftovers of copies a killed run didn't finish: nothing else makes "copy-*.part" files in a
// link's parts folder, and one session of a link runs at a time.
void removeStaleCopies(const std::string& folder) {
  const std::string dir = folder + "/" + std::string(kParts);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with("copy-") && name.ends_with(".part")) stale.emplace_back(name);
  }
  ::closedir(d);
  // A leftover that can't be removed is tried again by the next session.
  for (const std::string& name : stale) (void)base::RemoveIfExists(dir + "/" + name);
}

// Whether the files at a and b hold the same bytes; no when either can't be read.
bool sameBytes(const std::string& a, const std::string& b) {
  auto fa = base::OpenFile(a, O_RDONLY), fb = base::OpenFile(b, O_RDONLY);
  if (!fa || !fb) return false;
  auto sa = base::StatFd(fa->get(), a), sb = base::StatFd(fb->get(), b);
  if (!sa || !sb || sa->st_size != sb->st_size) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (int64_t at = 0; at < sa->st_size;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(x.size(), sa->st_size - at));
    if (base::ReadAllAt(fa->get(), at, x.data(), n, a) ||
        base::ReadAllAt(fb->get(), at, y.data(), n, b) || std::memcmp(x.data(), y.data(), n) != 0)
      return false;
    at += static_cast<int64_t>(n);
  }
  return true;
}

// A list for a log line: "[a b c]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i > 0 ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

std::string partName(const std::string& rel, const Entry& entry) {
  const std::string text = base::Sprintf("%s|%d|%d", rel, entry.Size, entry.Mod);
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(hex) + ".part";
}

std::string partsDir(const std::string& folder) {
  const std::string dir = folder + "/" + std::string(kParts);
  // A folder that can't be made is reported by the first file opened in it.
  (void)base::MakeDirs(dir, 0755);
  return dir;
}

size_t nameMax(const std::string& folder) {
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

bool namesFit(std::string_view rel, size_t max) {
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end - start > max) return false;
    start = end + 1;
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool unchanged(const std::string& path, const Entry& entry) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == entry.Size &&
         st.st_mtim.tv_sec == entry.Mod;
}

bool absentOrUnchanged(const std::string& path, const Index& index, const std::string& rel) {
  auto it = index.find(rel);
  if (it == index.end()) return !exists(path);
  return unchanged(path, it->second);
}

base::Error safeParent(const std::string& folder, const std::string& rel) {
  std::string cur = folder;
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string::npos;
       start = slash + 1, slash = rel.find('/', start)) {
    const std::string part = rel.substr(start, slash - start);
    cur += "/" + part;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::PathError("lstat", cur, errno);
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
        return base::PathError("mkdir", cur, errno);
      if (::lstat(cur.c_str(), &st) != 0) return base::PathError("lstat", cur, errno);
    }
    if (!S_ISDIR(st.st_mode)) return base::Errorf("%s isn't a folder", part);
  }
  return {};
}

base::Error renameNoReplace(const std::string& from, const std::string& to) {
  if (exists(to)) return base::Errorf("%s is there already", baseName(to));
  base::Error err = base::RenameNoReplace(from, to);
  if (base::ErrnoOf(err) == EEXIST) return base::Errorf("%s is there already", baseName(to));
  return err;
}

base::Error copyWithin(const std::string& folder, const std::string& from, const std::string& to,
                       int64_t mod) {
  if (base::Error err = safeParent(folder, to)) return err;
  const std::string source = Join(folder, from);
  auto in = base::OpenFile(source, O_RDONLY);
  if (!in) return in.error();
  const std::string dir = partsDir(folder);
  std::string tmp;
  base::ScopedFd out;
  std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 100 && !out.valid(); attempt++) {
    tmp = dir + "/copy-" + std::to_string(random() % 10000000000ull) + ".part";
    auto opened = base::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (opened) {
      out = std::move(*opened);
    } else if (base::ErrnoOf(opened.error()) != EEXIST) {
      return opened.error();
    }
  }
  if (!out.valid()) return base::PathError("open", tmp, EEXIST);
  base::Error err = base::CopyBytes(in->get(), out.get(), source, tmp);
  // The copy is on disk before it takes a name: a power cut must not leave an empty file that
  // the other computer would then pull over its good copy.
  if (!err) err = base::SyncData(out.get(), tmp);
  if (!err) err = setTimes(out.get(), mod, tmp);
  if (int code = out.Close(); code != 0 && !err) err = base::PathError("close", tmp, code);
  if (!err) err = renameNoReplace(tmp, Join(folder, to));
  if (err) (void)base::RemoveIfExists(tmp);  // the first error is the one that tells
  return err;
}

base::Error Syncer::moveWithin(const std::string& folder, const std::string& from,
                               const std::string& to) {
  if (base::Error err = safeParent(folder, to)) return err;
  return renameNoReplace(Join(folder, from), Join(folder, to));
}

void tidy(const std::string& folder, std::vector<std::string> rels) {
  std::sort(rels.begin(), rels.end());
  rels.erase(std::unique(rels.begin(), rels.end()), rels.end());
  for (std::string rel : rels) {
    while (!rel.empty()) {
      if (::rmdir(Join(folder, rel).c_str()) != 0) break;
      rel = parentOf(rel);
    }
  }
}

bool Syncer::beginTidy(const std::string& task) {
  std::lock_guard lock(mu_);
  // Another task may be filling a part here.
  for (const auto& [id, st] : links_)
    if (st.running && id != task) return false;
  for (const auto& [id, t] : transfers_)
    if (t.running && id != task) return false;
  tidying_ = true;
  return true;
}

void Syncer::endTidy() {
  {
    std::lock_guard lock(mu_);
    tidying_ = false;
  }
  tidied_.notify_all();
}

void Syncer::awaitTidy() {
  std::unique_lock lock(mu_);
  tidied_.wait(lock, [this] { return !tidying_; });
}

void Syncer::tidyParts(const std::string& task, const std::vector<std::string>& folders) {
  if (!beginTidy(task)) return;
  for (const std::string& folder : folders)
    ::rmdir((folder + "/" + std::string(kParts)).c_str());  // stays while it holds parts
  endTidy();
}

void Syncer::dropParts(const std::string& task, const std::string& folder,
                       const std::unordered_set<std::string>& wanted) {
  if (!beginTidy(task)) return;
  const std::string dir = folder + "/" + std::string(kParts);
  if (auto names = base::ListDir(dir)) {
    for (const std::string& name : *names) {
      if (!name.ends_with(".part") || wanted.contains(name)) continue;
      // Only a lost resume: the next pull of that version starts from its beginning.
      (void)base::RemoveIfExists(dir + "/" + name);
    }
  }
  endTidy();
}

base::Error Syncer::fetch(const base::Context& ctx, const std::string& device,
                          const std::string& part, int64_t size, int64_t mod, Request request,
                          const std::function<void(int64_t)>& progress) {
  // A size below zero comes from a listing or an offer, not from a transfer: no part can ever
  // have it, and it is no sign of a computer out of reach.
  if (size < 0) return base::New("its size isn't one a file can have");
  auto opened = base::OpenFile(part, O_RDWR | O_CREAT, 0644);
  if (!opened) return opened.error();
  base::ScopedFd fd = std::move(*opened);
  struct stat st;
  int64_t offset = 0;
  if (::fstat(fd.get(), &st) != 0 || st.st_size > size) {
    if (::ftruncate(fd.get(), 0) != 0) return base::PathError("truncate", part, errno);
  } else {
    offset = st.st_size;
  }
  if (offset > 0) progress(offset);
  if (offset < size) {
    request.From = offset;
    auto answer = cfg_.Transport->Ask(ctx, device, request);
    if (!answer) return answer.error();
    const Response& r = answer->response;
    if (!r.OK) {
      if (r.Gone) {
        fd.reset();
        (void)base::RemoveIfExists(part);  // a part nobody offers any more is only litter
        return ErrNotSent;
      }
      return base::New(r.Error.empty() ? "it refused" : r.Error);
    }
    Body& body = *answer->body;
    if (r.Size != size || r.Mod != mod) {
      body.Close();
      fd.reset();
      (void)base::RemoveIfExists(part);  // that version is gone; next time starts afresh
      return base::New("it changed meanwhile; next time");
    }
    counting counted(body, progress);
    std::vector<char> buf(1 << 16);
    base::Error err;
    while (offset < size) {
      if (ctx.Done()) {
        err = ctx.Err();
        break;
      }
      const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), size - offset));
      auto n = counted.Read(buf.data(), want);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      if ((err = base::WriteAllAt(fd.get(), offset, std::string_view(buf.data(), *n), part))) break;
      offset += static_cast<int64_t>(*n);
    }
    // The answer is read to its end record before the channel closes: the end record may carry
    // the other side's failure, which every byte having come doesn't rule out.
    bool longer = false;
    if (!err && offset == size) {
      auto n = counted.Read(buf.data(), buf.size());
      if (!n) {
        err = n.error();
      } else if (*n > 0) {
        longer = true;
      }
    }
    counted.Close();
    if (err && changedMeanwhile(err)) {
      // The other computer's file was rewritten while it was read: what arrived may mix two
      // versions, and none of it is kept.
      fd.reset();
      (void)base::RemoveIfExists(part);  // only a lost resume when it can't be removed
      return base::New("it changed meanwhile; next time");
    }
    if (err) return err;
    if (longer) {
      fd.reset();
      (void)base::RemoveIfExists(part);  // more bytes than it said: that version is gone
      return base::New("it changed meanwhile; next time");
    }
  }
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", part, errno);
  if (st.st_size != size)
    return base::Errorf("%w: it stopped at %d of %d bytes", ErrPeerUnreachable,
                        static_cast<int64_t>(st.st_size), size);
  // Flushed before it is moved into place, so that a power cut can't leave an empty file here.
  if (base::Error err = base::SyncData(fd.get(), part)) return err;
  return setTimes(fd.get(), mod, part);
}

base::Error Syncer::pull(const base::Context& ctx, const std::function<void(int64_t)>& progress,
                         const devsync::Link& link, const Action& action) {
  const std::string part = partsDir(link.Dir) + "/" + partName(action.Path, action.Entry);
  // Asked under the other computer's own spelling of the name, which may differ in letter case.
  Request request{
      .Op = "read", .Link = link.ID, .Path = action.There.empty() ? action.Path : action.There};
  return fetch(ctx, link.Device, part, action.Entry.Size, action.Entry.Mod, std::move(request),
               progress);
}

size_t Syncer::record(const std::string& id, const std::function<void(Index&)>& change) {
  std::lock_guard lock(mu_);
  Index& base = memoryOf(id).base.edit();
  change(base);
  return base.size();
}

std::pair<bool, base::Error> Syncer::apply(const base::Context& ctx, const Index& local,
                                           std::vector<Action> actions, const devsync::Link& link) {
  std::stable_sort(actions.begin(), actions.end(),
                   [](const Action& a, const Action& b) { return rank(a.Kind) < rank(b.Kind); });
  Status running{.State = "syncing"};
  std::unordered_map<std::string, const Entry*> pulled;  // the entries pulls bring, by path
  for (const Action& a : actions) {
    if (a.Kind == "pull") {
      running.Files++;
      running.Bytes += a.Entry.Size;
      pulled.emplace(a.Path, &a.Entry);
    }
  }
  auto scanned = [&](const std::string& rel) -> const Entry* {
    auto it = local.find(rel);
    return it == local.end() ? nullptr : &it->second;
  };
  // A file set aside before its pull, and an aside whose local file may hold the very bytes the
  // pull brings (the same size and sum, of a file too big for the sum to cover whole): that one
  // waits until the pull has fetched, and sets the file aside only when the bytes differ.
  std::unordered_set<std::string> set_aside;
  std::unordered_map<std::string, const Action*> checked;  // by the path set aside
  for (const Action& a : actions) {
    if (a.Kind != "aside") continue;
    const Entry* here = scanned(a.From);
    auto there = pulled.find(a.From);
    if (here != nullptr && there != pulled.end() && here->Size == there->second->Size &&
        !here->Sum.empty() && here->Sum == there->second->Sum) {
      checked.emplace(a.From, &a);
    } else {
      set_aside.insert(a.From);
    }
  }
  // A name this folder's disk can't hold is never fetched: it would fail to take its name.
  const size_t name_max = nameMax(link.Dir);
  if (running.Files > 0) setStatus(link.ID, running);
  removeStaleCopies(link.Dir);
  loadMemory(link.ID);

  base::Duration every;
  int count = 0;
  {
    std::lock_guard lock(mu_);
    every = base_every_;
    count = base_count_;
  }
  // The base is saved in batches and on every way out: saving it after each of many thousand
  // steps would make a first sync quadratic, and a base that lags only repeats work (a pull
  // comes back as "agree", a bin as "forget"). A save writes the whole base, so one comes only
  // once the actions since the last add up to a quarter of what it held then (or a minute has
  // passed): the bytes written stay within a few times the final file.
  size_t unsaved = 0, saved_size = 0;
  base::Time last_save = cfg_.Now();
  auto recorded = [&](const std::function<void(Index&)>& change) {
    const size_t size = record(link.ID, change);
    unsaved++;
    const base::Duration since = cfg_.Now().Sub(last_save);
    const bool due = unsaved >= static_cast<size_t>(count) || since >= every;
    if (due && (unsaved * 4 >= saved_size || since >= kSaveAtLeastEvery)) {
      saveMemory(link.ID);
      unsaved = 0;
      saved_size = size;
      last_save = cfg_.Now();
    }
  };
  auto settled = [](Entry e) {
    e.Busy = false;
    return e;
  };

  bool changed = false;
  std::vector<std::string> failures;
  std::vector<std::string> emptied;
  // Parts of versions this plan no longer asks for (a pull that became a local copy after a
  // restart, a file the other computer changed again) would stay for ever.
  std::unordered_set<std::string> wanted;
  for (const Action& a : actions)
    if (a.Kind == "pull") wanted.insert(partName(a.Path, a.Entry));
  // A pull's target is overwritten only while it is absent, or as the scan saw it; one whose
  // file was set aside only while nothing took its place.
  auto guard = [&](const Action& a) {
    const std::string target = Join(link.Dir, a.Path);
    return set_aside.contains(a.Path) ? !exists(target) : absentOrUnchanged(target, local, a.Path);
  };
  auto progress = [this, &link](int64_t n) {
    {
      std::lock_guard lock(mu_);
      auto it = links_.find(link.ID);
      if (it == links_.end() || !it->second.status || it->second.status->State != "syncing") return;
      it->second.status->BytesDone += n;
    }
    cfg_.Changed();
  };
  // The pulls' fetches, started in plan order on a group of their own. The window of fetches
  // under way starts at one and doubles with each pull that lands, so that a peer that stops
  // answering is asked once, and nothing after the failing file is tried.
  std::vector<size_t> pulls;
  for (size_t i = 0; i < actions.size(); i++)
    if (actions[i].Kind == "pull") pulls.push_back(i);
  std::vector<ahead> fetched(pulls.size());
  size_t launched = 0, taken = 0, window = 1;
  auto [fetch_ctx, stop_fetches] = base::WithCancel(ctx);
  base::Tasks fetches(kAhead);
  auto start = [&](size_t k) {
    const Action& a = actions[pulls[k]];
    ahead& slot = fetched[k];
    if (!guard(a)) {
      slot.skip = true;
      return;
    }
    if (!namesFit(a.Path, name_max)) {
      slot.early = errNameTooLong;
      return;
    }
    if ((slot.early = safeParent(link.Dir, a.Path))) return;
    auto done = std::make_shared<std::promise<base::Error>>();
    slot.result = done->get_future();
    if (!fetches.Go([this, done, &a, &link, &progress, under = fetch_ctx] {
          done->set_value(pull(under, progress, link, a));
        }))
      done->set_value(base::New("the sync is closing"));
  };
  auto finish = [&](base::Error err) -> std::pair<bool, base::Error> {
    // Fetches still under way stop; their parts stay for the next session to resume.
    stop_fetches();
    fetches.Close();
    (void)fetches.Wait(base::Context::Background());  // without a deadline: true once all ended
    if (unsaved > 0) saveMemory(link.ID);
    tidy(link.Dir, emptied);
    dropParts(link.ID, link.Dir, wanted);
    tidyParts(link.ID, {link.Dir});
    return {changed, std::move(err)};
  };
  auto failed = [&](const std::string& rel, const base::Error& err) {
    failures.push_back(rel + ": " + err.Message());
  };
  // The waiting aside of a pull whose part is fetched: nothing when the part holds the local
  // file's very bytes (the file then only takes the other computer's time), else the local file
  // set aside as a plain aside would, before the part takes its place.
  auto asideIfOther = [&](const Action& pull) -> base::Error {
    auto c = checked.find(pull.Path);
    if (c == checked.end()) return {};
    const Action& aside = *c->second;
    const std::string part = partsDir(link.Dir) + "/" + partName(pull.Path, pull.Entry);
    if (sameBytes(part, Join(link.Dir, pull.Path))) return {};
    if (exists(Join(link.Dir, aside.Path))) return errPassedOver;
    if (base::Error err = moveWithin(link.Dir, aside.From, aside.Path)) {
      failed(aside.From, err);
      return errPassedOver;
    }
    cfg_.Log->Info("a file changed on both computers: kept both",
                   {{"folder", link.Dir}, {"kept", aside.From}, {"set aside", aside.Path}});
    changed = true;
    return {};
  };

  for (const Action& a : actions) {
    if (ctx.Done()) return finish(ctx.Err());
    const std::string target = Join(link.Dir, a.Path);
    if (a.Kind == "aside") {
      if (checked.contains(a.From)) continue;  // carried out at its pull, when needed
      const Entry* from = scanned(a.From);
      if (from == nullptr || !unchanged(Join(link.Dir, a.From), *from) || exists(target)) continue;
      if (base::Error err = moveWithin(link.Dir, a.From, a.Path)) {
        failed(a.From, err);
        continue;
      }
      cfg_.Log->Info("a file changed on both computers: kept both",
                     {{"folder", link.Dir}, {"kept", a.From}, {"set aside", a.Path}});
      changed = true;
    } else if (a.Kind == "move" || a.Kind == "copy") {
      const Entry* from = scanned(a.From);
      if (from == nullptr || !unchanged(Join(link.Dir, a.From), *from) ||
          !absentOrUnchanged(target, local, a.Path))
        continue;
      const bool move = a.Kind == "move";
      base::Error err = !namesFit(a.Path, name_max) ? errNameTooLong
                        : move                      ? moveWithin(link.Dir, a.From, a.Path)
                               : copyWithin(link.Dir, a.From, a.Path, a.Entry.Mod);
      if (err) {
        failed(a.Path, err);
        continue;
      }
      recorded([&](Index& base) {
        base[a.Path] = settled(a.Entry);
        if (move) base.erase(a.From);
      });
      if (move) emptied.push_back(parentOf(a.From));
      changed = true;
    } else if (a.Kind == "bin") {
      const Entry* here = scanned(a.Path);
      if (here == nullptr || !unchanged(target, *here)) continue;
      if (base::Error err = cfg_.Bin(target)) {
        failed(a.Path, err);
        continue;
      }
      recorded([&](Index& base) { base.erase(a.Path); });
      emptied.push_back(parentOf(a.Path));
      changed = true;
    } else if (a.Kind == "agree") {
      recorded([&](Index& base) { base[a.Path] = settled(a.Entry); });
    } else if (a.Kind == "forget") {
      recorded([&](Index& base) { base.erase(a.Path); });
    } else if (a.Kind == "pull") {
      // Fetches run ahead of their turn, so that one file's round trips and flush don't hold up
      // the next; each pull's guard, move and record still come in plan order.
      while (launched < pulls.size() && launched - taken < window) start(launched++);
      ahead& mine = fetched[taken++];
      if (mine.skip) continue;
      running.Current = a.Path;
      setStatus(link.ID, running);
      base::Error err = mine.early;
      if (!err && mine.result.valid()) err = mine.result.get();
      // A fetch can take hours: a file the user saved meanwhile stays, and the part waits.
      if (!err && !guard(a)) err = errPassedOver;
      if (!err) err = asideIfOther(a);
      if (!err) {
        err = platform::Replace(partsDir(link.Dir) + "/" + partName(a.Path, a.Entry),
                                Join(link.Dir, a.Path));
      }
      {
        std::lock_guard lock(mu_);
        std::optional<Status>& now = stateOf(link.ID).status;
        if (now) running = *now;
        running.FilesDone++;
        now = running;
      }
      if (err && (base::Is(err, ErrPeerUnreachable) || ctx.Done()))
        return finish(ctx.Done() && !base::Is(err, ErrPeerUnreachable) ? ctx.Err() : err);
      if (err.SameAs(errPassedOver)) continue;
      if (err) {
        failed(a.Path, err);
        continue;
      }
      window = std::min(kAhead, window * 2);
      recorded([&](Index& base) { base[a.Path] = settled(a.Entry); });
      changed = true;
    }
  }

  if (failures.empty()) return finish({});
  cfg_.Log->Warn("some files didn't sync", {{"folder", link.Dir}, {"failed", listText(failures)}});
  return finish(base::Errorf("%d %s didn't sync: %s", static_cast<int64_t>(failures.size()),
                             failures.size() == 1 ? "file" : "files", failures.front()));
}

void Syncer::noteSkipped(const devsync::Link& link, const std::vector<std::string>& left_out,
                         const std::vector<std::string>& refused,
                         const std::vector<std::string>& clashes) {
  std::vector<Skip> items;
  items.reserve(left_out.size() + refused.size() + clashes.size());
  for (const std::string& p : left_out) items.push_back({p, "name"});
  for (const std::string& p : refused) items.push_back({p, "case"});
  for (const std::string& p : clashes) items.push_back({p, "case-here"});
  // Made, with its text, before the lock is taken: under it the list is only swapped in.
  const Skips list(std::move(items));
  Skips previous;
  {
    std::lock_guard lock(mu_);
    linkState& st = stateOf(link.ID);
    previous = st.skipped;
    st.skipped = list;
    st.refused = clashes;
  }
  std::vector<std::string> fresh;
  if (list != previous) {
    std::set<std::pair<std::string_view, std::string_view>> known;
    for (const Skip& s : previous) known.emplace(s.Path, s.Why);
    for (const Skip& s : list)
      if (!known.contains({s.Path, s.Why})) fresh.push_back(s.Path);
  }
  if (!fresh.empty()) {
    cfg_.Log->Info("files left out of a synced folder",
                   {{"folder", link.Dir}, {"with", link.DeviceName}, {"files", listText(fresh)}});
  }
  if (list != previous) cfg_.Changed();
}

}  // namespace zorv::devsync
