// Folder sync between computers of the account. This file holds what every other part starts
// from: the listing of a synced folder (Index), the rules for which names are synced and which a
// Windows computer can hold, how relative paths from another computer are accepted and joined to
// a local folder, and the package's small storage routines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace zorv::devsync {

inline const base::Error ErrFolderMissing = base::New("the folder isn't there");
inline const base::Error ErrTooManyFiles = base::New("the folder has too many files to sync");

// The most files one index holds.
inline constexpr size_t kMaxFiles = 200000;

// What one file looked like at a scan.
struct Entry {
  int64_t Size = 0;
  int64_t Mod = 0;    // whole seconds since 1970-01-01 UTC
  std::string Sum;    // the file's quick sum; empty when it was not computed
  bool Busy = false;  // modified less than 5 seconds before the scan, or in the future

  bool operator==(const Entry&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("size", &Entry::Size), json::F("mod", &Entry::Mod),
                           json::F("sum", &Entry::Sum, json::kOmitEmpty),
                           json::F("busy", &Entry::Busy, json::kOmitEmpty));
  }
};

// A folder's files by relative path ("/"-separated, in the form Clean accepts).
using Index = std::map<std::string, Entry>;

// Whether a name (one path part) is never synced: hidden names, office lock files, the
// system's own files, leftovers of unfinished downloads and ".tmp" files.
bool Ignored(std::string_view name);

// Whether a Windows computer can hold a file of this name.
bool Portable(std::string_view name);

// The relative path another computer sent, when it is already in clean, portable slash form
// and names nothing ignored; nullopt otherwise. The path is never rewritten.
std::optional<std::string> Clean(std::string_view rel);

// The local path of a relative path in slash form inside folder, cleaned lexically.
std::string Join(std::string_view folder, std::string_view rel);

// Writes the index as one JSON object (paths in ascending byte order), entry by entry, handing
// the text to out in pieces of bounded size; the first error out returns ends the write.
base::Error WriteIndex(const Index& index, const std::function<base::Error(std::string_view)>& out);
// Appends one entry of an index's JSON object ("path":{entry}), as WriteIndex writes it.
void appendEntry(std::string& out, const std::string& path, const Entry& entry);

// Reads an index written as one JSON object from text that arrives in pieces, holding no more
// than one entry's text at a time.
class IndexReader {
 public:
  // Takes the next piece of the text; the first error sticks.
  base::Error Feed(std::string_view piece);
  // Ends the text: the index read, or why the text was not one.
  base::Result<Index> Finish();

 private:
  enum class State { kStart, kNull, kMembers, kEnd };
  base::Error Take(char c);
  base::Error EndMember();

  State state_ = State::kStart;
  std::string word_;    // the text of a top-level null
  std::string member_;  // the text of the member being read
  bool in_string_ = false;
  bool escaped_ = false;
  int depth_ = 0;             // containers open inside the member
  bool after_comma_ = false;  // a member must follow
  base::Error err_;
  Index index_;
};

// Reads a whole index from the open file fd in pieces; errors name path.
base::Result<Index> ReadIndex(int fd, std::string_view path);

// How a link syncs, seen from the computer that holds it: "mirror" (both folders follow each
// other), "send" (this folder is the source and never changes for the link) or "receive" (this
// folder follows the other one; its own deletions and edits are never sent).
using Mode = std::string;
inline constexpr std::string_view kMirror = "mirror";
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kReceive = "receive";

// The mode as the other computer sees the same link: "send" and "receive" swap, anything else
// stays as it is.
Mode Other(std::string_view mode);
// Whether mode is one of the three.
bool Valid(std::string_view mode);

// One step of a plan: "aside", "move", "copy", "bin", "agree", "forget" or "pull".
using Kind = std::string;

struct Action {
  devsync::Kind Kind;
  std::string Path;
  std::string From;  // the second path of "aside", "move" and "copy"
  devsync::Entry Entry;
  // A pull's path as the other computer writes it, when that differs from Path in letter case
  // only (names compared ignoring case): the other computer is asked for it under this name.
  // Empty otherwise; not part of the action's JSON.
  std::string There;

  bool operator==(const Action&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("kind", &Action::Kind), json::F("path", &Action::Path),
                           json::F("from", &Action::From, json::kOmitEmpty),
                           json::F("entry", &Action::Entry));
  }
};

// What a plan knows beside the four indexes.
struct PlanSettings {
  devsync::Mode Mode = std::string(kMirror);
  std::string Name;    // this computer's name, for copies set aside
  bool First = false;  // this computer's device ID sorts before the other's
  bool Fold = false;   // names are compared ignoring letter case
  base::Time Now;
  size_t NameMax = 255;  // the longest name, in bytes, this computer's folder can hold
};

// What this computer must do so that its folder matches the other computer's: local is this
// computer's scan, remote the other computer's files, base what both last agreed on as this
// computer recorded it, their_base the same as the other computer recorded it. The actions come
// in ascending byte order of their paths, an "aside" just before the "pull" of its path.
std::vector<Action> Plan(const Index& local, const Index& remote, const Index& base,
                         const Index& their_base, const PlanSettings& settings);

// The remote paths the plan leaves out because another remote name differs from them only in
// letter case, sorted; empty when fold is off.
std::vector<std::string> Clashes(const Index& remote, const Index& local, bool fold);

namespace detail {

// The size of the pieces an index's or a listing's text is written and read in.
inline constexpr size_t kPiece = 64 * 1024;

// Follows a JSON string past c, a byte inside it: a backslash escapes the byte after it, and a
// quote that isn't escaped ends the string.
inline void stepInString(char c, bool& in_string, bool& escaped) {
  if (escaped) {
    escaped = false;
  } else if (c == '\\') {
    escaped = true;
  } else if (c == '"') {
    in_string = false;
  }
}

// What scan found: the index and the names it left out, which a Windows computer can't hold
// (folders end with "/"), sorted.
struct Scanned {
  Index index;
  std::vector<std::string> left_out;
};

// Walks the folder into an index. Sums of files whose size and time match the previous index
// are taken over unread; files modified less than 5 seconds before now are busy and not summed.
base::Result<Scanned> scan(const std::string& folder, const Index& previous,
                           std::chrono::system_clock::time_point now);

// Whether folder is where a file system is mounted (another device than its parent, or the root).
base::Result<bool> mountPoint(const std::string& folder);

// Whether Clean accepts rel, without making the copy it returns.
bool isClean(std::string_view rel);

// The longest start of text that is at most max bytes and doesn't cut a UTF-8 character.
std::string_view fitBytes(std::string_view text, size_t max);

// A fresh identifier: 16 lower-case hex digits from the secure random source.
std::string newID();

// Fills *v from the JSON file at path; a missing file is no error and leaves *v as it was.
template <class T>
base::Error readJSON(const std::string& path, T* v);

// Stores v as compact JSON at path, replacing the file atomically; missing folders are made
// owner-only, the file is owner-only.
template <class T>
base::Error writeJSON(const std::string& path, const T& v);

base::Error readFileJSON(const std::string& path,
                         const std::function<base::Error(std::string_view)>& parse);

// Replaces the file at path with the text produce hands to its sink piece by piece, through a
// unique temporary file in the same folder that is flushed and renamed over it; missing folders
// are made owner-only, the file is owner-only. Any failure, the producer's too, leaves the old
// file as it was and no temporary file.
using Sink = std::function<base::Error(std::string_view)>;
base::Error writeStreamed(const std::string& path,
                          const std::function<base::Error(const Sink&)>& produce);

template <class T>
base::Error readJSON(const std::string& path, T* v) {
  return readFileJSON(path, [v](std::string_view text) { return base::json::Unmarshal(text, v); });
}

template <class T>
base::Error writeJSON(const std::string& path, const T& v) {
  const std::string text = base::json::Marshal(v);
  return writeStreamed(path, [&text](const Sink& sink) { return sink(text); });
}

}  // namespace detail
}  // namespace zorv::devsync
