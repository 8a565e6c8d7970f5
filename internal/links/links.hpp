// Link sets: the links of a web page (all of them, or those of a selection) or of a pasted text,
// made absolute, cleaned of fragments, de-duplicated, named, sorted into groups by what they most
// likely are, and given the folder path between the page and the file. Plan turns the user's pick
// into the engine's add requests; Store keeps the sets open in the window for an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "cookies/cookies.hpp"
#include "engine/add_request.hpp"

namespace zorv::links {

inline const base::Error ErrNoLinks = base::New("no links to download there");

// What a link most likely is: "archives", "programs", "videos", "audio", "documents", "images",
// "videoPages" (a page of a video or music site, downloaded as a stream), "pages" or "other".
using Group = std::string;

// Whether links of the group are files worth downloading as they are (archives, programs,
// videos, audio, documents).
bool Files(std::string_view group);

struct Link {
  std::string URL;   // absolute http or https address without fragment
  std::string Text;  // its visible text, cleaned, at most 200 bytes
  std::string Name;  // the file name proposed for it
  links::Group Group;
  std::string Dir;     // folder path below the page, parts joined by "/"
  int64_t Size = 0;    // learned by a look; 0 = unknown
  std::string Server;  // the file name the server gave on a look
  bool Looked = false;

  // The name it is downloaded under: Server, else Name.
  const std::string& fileName() const { return Server.empty() ? Name : Server; }

  static constexpr auto JsonFields() {
    using base::json::F;
    constexpr unsigned o = base::json::kOmitEmpty;
    return std::make_tuple(F("url", &Link::URL), F("text", &Link::Text, o), F("name", &Link::Name),
                           F("group", &Link::Group), F("dir", &Link::Dir, o),
                           F("size", &Link::Size, o), F("server", &Link::Server, o),
                           F("looked", &Link::Looked, o));
  }
};

struct Set {
  std::string ID;      // 12 lower-case hex digits once kept; empty before
  std::string Page;    // the page the links came from; empty for pasted text
  std::string Title;   // the page's title, or "Pasted links"
  std::string Source;  // "page", "selection" or "pasted"
  std::vector<Link> Links;
  std::string Note;                            // set when the cap of 5000 links was reached
  std::map<std::string, std::string> Headers;  // the page's, for looking and downloading
  std::vector<cookies::Cookie> Cookies;

  static constexpr auto JsonFields() {
    using base::json::F;
    constexpr unsigned o = base::json::kOmitEmpty;
    return std::make_tuple(F("id", &Set::ID), F("page", &Set::Page, o), F("title", &Set::Title),
                           F("source", &Set::Source), F("links", &Set::Links),
                           F("note", &Set::Note, o));
  }
};

// A link as found on a page, before New.
struct Found {
  std::string URL;
  std::string Text;
  std::string Name;  // the file name the page suggests (a link's download attribute)

  static constexpr auto JsonFields() {
    using base::json::F;
    constexpr unsigned o = base::json::kOmitEmpty;
    return std::make_tuple(F("url", &Found::URL), F("text", &Found::Text, o),
                           F("name", &Found::Name, o));
  }
};

// What the user picked from a set.
struct Choice {
  std::vector<int64_t> Entries;  // indexes into the set's links
  std::string Directory;         // the target folder
  std::string Queue;             // a queue id
  bool KeepFolders = false;      // recreate each link's Dir below the target folder

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("entries", &Choice::Entries), F("directory", &Choice::Directory),
                           F("queue", &Choice::Queue), F("keepFolders", &Choice::KeepFolders));
  }
};

// The most links a set holds.
inline constexpr size_t kMaxLinks = 5000;

// Builds a set from the links found on page (or in pasted text, with an empty page);
// ErrNoLinks when no link survives.
base::Result<Set> New(std::string_view page, std::string_view title, std::string_view source,
                      const std::vector<Found>& found);

// The http and https addresses in free text, in order, duplicates included.
std::vector<Found> InText(std::string_view text);

// The engine's add requests for the chosen links; nothing is added here.
base::Result<std::vector<engine::AddRequest>> Plan(const Set& set, const Choice& choice);

// Keeps the link sets open in the window, in memory: at most 20, each for an hour.
class Store {
 public:
  using Clock = std::function<base::Time()>;
  Store() = default;
  // A store whose time comes from now (tests).
  explicit Store(Clock now) : now_(std::move(now)) {}

  // Keeps a copy of the set under a new id and returns it with that id.
  Set Put(Set set);
  // A copy of the kept set with this id, and whether there is one.
  std::pair<Set, bool> Get(std::string_view id);
  // Records what a look at one link of a kept set found, and revises its group.
  void Learned(std::string_view id, int64_t index, int64_t size, std::string_view server_name,
               bool page);

 private:
  base::Time clock() const;
  void forget();

  Clock now_;
  base::Mutex mu_;
  struct Kept {
    Set set;
    base::Time at;
  };
  std::vector<Kept> sets_;  // oldest first
};

namespace detail {

// The group of a link by its address and its file name.
Group classify(std::string_view address, std::string_view name);
// A name's extension, lower-case, without its dot; "tar" for compressed tar files; "" for none.
std::string extensionOf(std::string_view name);
// White space runs made single spaces; cut to at most limit bytes (at a character's end).
std::string clean(std::string_view text, size_t limit);
// The folder path of link below page on the same server; "" for none.
std::string dirBelow(std::string_view page, std::string_view link);
// Whether the address is a page of a known video or music site.
bool isVideoPage(std::string_view address);

}  // namespace detail
}  // namespace zorv::links
