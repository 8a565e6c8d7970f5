/*
 * Fetches, records, serves and removes the thumbnails of downloads. want picks an address with
 * thumbOf and queues a job; a worker in work takes it, fetch streams the picture into a part file,
 * renames it and sets its bit in held_, and the job's callback is told last. file and path answer
 * from held_, while serve reads the folder itself. mu_ guards the queue and the id records, and no
 * network or disk work is done under it, so look-ups don't wait for a fetch.
 */
#include "app/art.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/mediatype.hpp"
#include "web/query.hpp"
#include "web/url.hpp"

namespace zorv::app {

namespace detail {
bool artName(std::string_view name);
}  // namespace detail

namespace {

// The picture kinds by media type, in the name order of their extensions (the first found is
// the picture when an id has more than one).
struct pictureKind {
  std::string_view type;
  std::string_view ext;
};
// A row's index is also its bit in held_: ".jpg" is row 1 and so bit value 2, ".png" is row 2 and
// so 4. The rows and the walk in heldName must keep the same order.
constexpr pictureKind kPictures[] = {
    {"image/gif", ".gif"},
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/webp", ".webp"},
};

// The index of a picture kind by its extension, or the table's size for none.
size_t kindOf(std::string_view ext) {
  for (size_t kind = 0; kind < std::size(kPictures); kind++) {
    // The match is exact, dot and case included, so ".JPG" is no kind.
    if (kPictures[kind].ext == ext) return kind;
  }
  return std::size(kPictures);
}

bool isWord(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// "^[A-Za-z0-9_-]+$"
bool validID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!isWord(c)) return false;
  }
  return true;
}

// "^[A-Za-z0-9_-]{11}$"
bool videoID(std::string_view id) { return id.size() == 11 && validID(id); }

bool webAddress(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

void trimPrefix(std::string& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
}

std::string upToSlash(std::string_view s) { return std::string(s.substr(0, s.find('/'))); }

}  // namespace

// Reduces the host to a known name, takes a candidate from the path or the "v" parameter, and lets
// it through only if it has the form of a video id. An address that doesn't parse or has another
// host gives "".
std::string youtubeVideo(std::string_view address) {
  auto url = web::Parse(address);
  if (!url) return "";
  std::string host = base::AsciiLower(url->Hostname());
  trimPrefix(host, "www.");
  trimPrefix(host, "m.");
  trimPrefix(host, "music.");
  std::string_view path = url->Path;
  std::string candidate;
  if (host == "youtu.be") {
    if (path.starts_with("/")) path.remove_prefix(1);
    candidate = upToSlash(path);
  } else if (host == "youtube.com" || host == "youtube-nocookie.com") {
    if (path == "/watch") {
      candidate = web::QueryValue(url->RawQuery, "v");
    } else {
      for (std::string_view p : {"/shorts/", "/embed/", "/live/"}) {
        if (path.starts_with(p)) {
          candidate = upToSlash(path.substr(p.size()));
          break;
        }
      }
    }
  } else {
    return "";
  }
  return videoID(candidate) ? candidate : "";
}

// The first source that gives something wins: the record's own thumb, taken as it is, then the
// cover, then a YouTube still for the page, then one for the URL. The cover must be a web address
// because a tag may also hold a local path.
std::string thumbOf(const engine::Download& d) {
  if (!d.Thumb.empty()) return d.Thumb;
  if (webAddress(d.Meta.Tags.Cover)) return d.Meta.Tags.Cover;
  std::string id = youtubeVideo(d.Page);
  if (id.empty()) id = youtubeVideo(d.URL);
  if (!id.empty()) return "https://i.ytimg.com/vi/" + id + "/mqdefault.jpg";
  return "";
}

ui::Response artNotFound() {
  return ui::Response{404, "text/plain; charset=utf-8", {}, "404 page not found\n"};
}

art::art(Options options) : options_(std::move(options)), client_(options_.Client) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (options_.Dir.empty()) return;
  // This must come before the workers start: listHeld replaces the whole of held_ and would wipe
  // out a picture that a fetch had just recorded.
  listHeld();
  for (int i = 0; i < std::max(1, options_.Workers); i++) {
    workers_->Go([this] { work(); });
  }
}

// closed_ is set under the lock so that no worker can miss it between its test and its wait. Jobs
// still queued are dropped without their callbacks. Cancelling before the join keeps the
// destructor from waiting out a running fetch's time limit.
art::~art() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  cancel_();
  workers_.reset();
}

void art::listHeld() {
  DIR* dir = ::opendir(options_.Dir.c_str());
  if (dir == nullptr) return;  // no folder yet: no pictures
  std::unordered_map<std::string, unsigned> held;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    size_t dot = name.rfind('.');
    // The last dot splits the name, so "a.b.jpg" gives the id "a.b", which is refused for its dot.
    if (dot == std::string_view::npos || !validID(name.substr(0, dot))) continue;
    size_t kind = kindOf(name.substr(dot));
    if (kind == std::size(kPictures)) continue;
    bool regular = e->d_type == DT_REG;
    // Some file systems don't report the entry's type, so an unknown one is looked up just like a
    // link.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // A link counts when it leads to a regular file.
      struct stat st;
      regular = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    // An id may have several pictures: "x.jpg" and "x.png" together give 2 | 4 = 6.
    if (regular) held[std::string(name.substr(0, dot))] |= 1u << kind;
  }
  ::closedir(dir);
  std::lock_guard lock(mu_);
  held_ = std::move(held);
}

// The lowest bit set decides, so a mask of 6 names the ".jpg" and not the ".png".
std::string art::heldName(std::string_view id) const {
  auto it = held_.find(std::string(id));
  if (it == held_.end()) return "";
  for (size_t kind = 0; kind < std::size(kPictures); kind++) {
    if (it->second & (1u << kind)) return std::string(id) + std::string(kPictures[kind].ext);
  }
  return "";
}

void art::hold(const std::string& id, size_t kind, bool held) {
  std::lock_guard lock(mu_);
  if (held) {
    held_[id] |= 1u << kind;
    return;
  }
  auto it = held_.find(id);
  if (it == held_.end()) return;
  it->second &= ~(1u << kind);
  // An id without pictures must leave the map, as want takes the mere presence of an entry for a
  // picture held.
  if (it->second == 0) held_.erase(it);
}

std::string art::file(std::string_view id) const {
  if (options_.Dir.empty() || !validID(id)) return "";
  std::lock_guard lock(mu_);
  std::string name = heldName(id);
  return name.empty() ? "" : options_.Dir + "/" + name;
}

std::string art::path(std::string_view id) const {
  if (options_.Dir.empty() || !validID(id)) return "";
  std::lock_guard lock(mu_);
  std::string name = heldName(id);
  return name.empty() ? "" : "/art/" + name;
}

bool art::busy(const std::string& id) {
  std::lock_guard lock(mu_);
  return busy_.contains(id);
}

void art::want(const engine::Download& d, std::function<void(const std::string&)> arrived) {
  if (options_.Dir.empty() || !validID(d.ID)) return;
  // The common case, a picture already there, costs one look under the lock and no address.
  auto settled = [&] {
    return closed_ || held_.contains(d.ID) || busy_.contains(d.ID) || missed_.contains(d.ID);
  };
  {
    std::lock_guard lock(mu_);
    if (settled()) return;
  }
  std::string address = thumbOf(d);
  if (address.empty()) return;
  {
    std::lock_guard lock(mu_);
    // The lock was free while the address was worked out, so another caller may have queued the
    // same id or the store may have closed.
    if (settled()) return;
    busy_.insert(d.ID);
    queue_.push_back({d.ID, std::move(address), std::move(arrived)});
  }
  cv_.notify_one();
}

void art::work() {
  for (;;) {
    job j;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      // Closing comes before the queue, so no further job is started once the store ends.
      if (closed_) return;
      j = std::move(queue_.front());
      queue_.pop_front();
    }
    base::Error err = fetch(ctx_, j.id, j.address);
    {
      // fetch has already recorded a good picture, and a failure is noted under the same lock as
      // the end of busy. An id therefore never looks unsettled in between, which would let want
      // queue it twice.
      std::lock_guard lock(mu_);
      busy_.erase(j.id);
      if (err) missed_.insert(j.id);
    }
    if (!err) {
      // The callback runs without the lock, so it may call path or file, which take it.
      if (j.arrived) j.arrived(j.id);
    } else {
      base::Logger::Default().Debug(
          "no picture for a download",
          {{"id", j.id}, {"from", base::NoQuery(j.address)}, {"err", err}});
    }
  }
}

// Streams one picture into memory, judging the head before any data is kept, and writes it to disk
// only when it is complete. An error return leaves held_ as it was.
base::Error art::fetch(const base::Context& ctx, const std::string& id,
                       const std::string& address) {
  auto [deadline, stop] = base::WithTimeout(ctx, options_.Limit);
  net::Request req;
  req.url = address;
  req.headers.Set("Accept", "image/*");
  req.timeout = options_.Limit;
  base::Error refused;
  std::string_view ext;
  std::string body;
  auto on_head = [&](const net::Response& head) {
    if (head.status != 200) {
      refused = base::Errorf("HTTP %d", head.status);
      return false;
    }
    std::string type = head.headers.Get("Content-Type");
    auto media = base::ParseMediaType(type);
    if (media) {
      for (const auto& kind : kPictures) {
        // ext points into the static table, so it stays valid after the callback; left empty, it
        // means no known kind.
        if (media->type == kind.type) ext = kind.ext;
      }
    }
    if (ext.empty()) {
      refused = base::Errorf("not a picture: %q", type);
      return false;
    }
    return true;
  };
  auto on_data = [&](std::string_view data) {
    // The size is tested before the append, so body never grows past the limit: 4194304 bytes
    // pass, one more is refused.
    if (static_cast<int64_t>(body.size() + data.size()) > kMaxPicture) {
      refused = base::New("too big for a picture");
      return false;
    }
    body.append(data);
    return true;
  };
  auto got = client_.Stream(deadline, req, on_head, on_data);
  stop();
  // A refusal is returned ahead of the stream's own result, so the caller gets the precise reason
  // for the stop.
  if (refused) return refused;
  if (!got) return got.error();
  if (base::Error err = base::MakeDirs(options_.Dir, 0755)) return err;
  // Writing aside and renaming means the final name never shows half a picture. A leftover ".part"
  // is no picture kind, so listHeld passes over it.
  std::string part = options_.Dir + "/" + id + ".part";
  if (base::Error err = base::WriteFile(part, body, 0644)) return err;
  if (base::Error err = base::Rename(part, options_.Dir + "/" + id + std::string(ext))) return err;
  if (validID(id)) hold(id, kindOf(ext), true);
  return {};
}

void art::forget(const std::string& id) {
  // file and hold each take the lock themselves, so it is taken here only for missed_. One call
  // removes one picture; if the id has another kind, that one is found next.
  std::string full = file(id);
  // A picture that can't be removed stays on disk, and so stays known.
  if (!full.empty() && !base::RemoveIfExists(full)) {
    hold(id, kindOf(full.substr(full.rfind('.'))), false);
  }
  std::lock_guard lock(mu_);
  missed_.erase(id);
}

ui::Response art::serve(const ui::Request& req, const ui::Handler& next) const {
  constexpr std::string_view kPrefix = "/art/";
  if (!std::string_view(req.Path).starts_with(kPrefix)) return next(req);
  std::string_view name = std::string_view(req.Path).substr(kPrefix.size());
  if (options_.Dir.empty() || !detail::artName(name)) return artNotFound();
  auto bytes = base::ReadFile(options_.Dir + "/" + std::string(name));
  if (!bytes) return artNotFound();
  ui::Response r;
  r.ContentType = std::string(ui::ContentType(name));
  r.Headers["Cache-Control"] = "private, max-age=86400";
  // Tells the browser to keep to the declared type and not guess one from the bytes.
  r.Headers["X-Content-Type-Options"] = "nosniff";
  r.Body = std::move(*bytes);
  return r;
}

}  // namespace zorv::app
