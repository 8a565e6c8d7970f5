// What the Devices page gets of folder sync: each link with its status and the files it leaves
// out, the single-file transfers, and the folders offered for picking a link's folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "devsync/records.hpp"

namespace zorv::devsync {

// One file a link leaves out, and why: "name", "case" or "case-here".
struct Skip {
  std::string Path;
  std::string Why;

  bool operator==(const Skip&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("path", &Skip::Path), json::F("why", &Skip::Why));
  }
};

// The files a link leaves out, as the Devices page gets them. A list is made once, with its JSON
// text, and never changed after: the page's picture shares it rather than copying thousands of
// entries under the Syncer's lock, and writes the text made with it.
class Skips {
 public:
  Skips() = default;
  explicit Skips(std::vector<Skip> list);

  std::vector<Skip>::const_iterator begin() const { return list().begin(); }
  std::vector<Skip>::const_iterator end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  void clear() { made_.reset(); }
  const std::vector<Skip>& list() const;
  // The list as compact JSON text.
  const std::string& json() const;
  bool operator==(const Skips& other) const { return list() == other.list(); }

 private:
  struct made {
    std::vector<Skip> list;
    std::string json;
  };
  std::shared_ptr<const made> made_;
};

}  // namespace zorv::devsync

// Skips are written from their ready text; they read as a list of Skip.
template <>
struct zorv::base::json::Codec<zorv::devsync::Skips> {
  using Skips = zorv::devsync::Skips;
  static void Write(Writer& w, const Skips& v) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.json());
    }
  }
  static void Read(Source& s, Skips* out, Reader& r) {
    std::vector<zorv::devsync::Skip> list = out->list();
    Codec<std::vector<zorv::devsync::Skip>>::Read(s, &list, r);
    *out = Skips(std::move(list));
  }
  static bool IsEmpty(const Skips& v) { return v.empty(); }
};
template <>
struct zorv::base::json::TsType<zorv::devsync::Skips> {
  static std::string Of(TypeScript& ts) { return TsType<std::vector<devsync::Skip>>::Of(ts); }
};

namespace zorv::devsync {

// What a link is doing.
struct Status {
  std::string State;
  std::string Detail;
  int64_t Files = 0;
  int64_t FilesDone = 0;
  int64_t Bytes = 0;
  int64_t BytesDone = 0;
  std::string Current;
  int64_t Held = 0;
  std::string Reason;  // "asked", "relay" or "unreachable"
  Skips Skipped;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using S = Status;
    return std::make_tuple(json::F("state", &S::State),
                           json::F("detail", &S::Detail, json::kOmitEmpty),
                           json::F("files", &S::Files, json::kOmitEmpty),
                           json::F("filesDone", &S::FilesDone, json::kOmitEmpty),
                           json::F("bytes", &S::Bytes, json::kOmitEmpty),
                           json::F("bytesDone", &S::BytesDone, json::kOmitEmpty),
                           json::F("current", &S::Current, json::kOmitEmpty),
                           json::F("held", &S::Held, json::kOmitEmpty),
                           json::F("reason", &S::Reason, json::kOmitEmpty),
                           json::F("skipped", &S::Skipped, json::kOmitEmpty));
  }
};

// One link as the Devices page gets it: the link's keys, then its status.
struct LinkView {
  devsync::Link Link;
  devsync::Status Status;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::tuple_cat(json::Embed(&LinkView::Link),
                          std::make_tuple(json::F("status", &LinkView::Status)));
  }
};

// A single-file transfer as the page shows it.
struct Transfer {
  std::string ID;
  std::string Device;
  std::string DeviceName;
  std::string Name;
  int64_t Size = 0;
  int64_t Done = 0;
  std::string State;  // "waiting", "moving" or "failed"
  std::string Error;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using T = Transfer;
    return std::make_tuple(
        json::F("id", &T::ID), json::F("device", &T::Device), json::F("deviceName", &T::DeviceName),
        json::F("name", &T::Name), json::F("size", &T::Size), json::F("done", &T::Done),
        json::F("state", &T::State), json::F("error", &T::Error, json::kOmitEmpty));
  }
};

// What the Devices page gets; its lists are never null.
struct View {
  std::optional<std::vector<LinkView>> links;
  std::optional<std::vector<Transfer>> outgoing;
  std::optional<std::vector<Transfer>> incoming;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("links", &View::links), json::F("outgoing", &View::outgoing),
                           json::F("incoming", &View::incoming));
  }
};

// One folder offered for picking.
struct Folder {
  std::string Name;
  std::string Path;
  bool Synced = false;  // a synced folder or inside one

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("name", &Folder::Name), json::F("path", &Folder::Path),
                           json::F("synced", &Folder::Synced, json::kOmitEmpty));
  }
};

// One answer to "folders": a folder's sub-folders and the places worth starting from.
struct FolderList {
  std::string Path;  // empty for the places alone
  std::string Parent;
  std::string Sep;
  std::string Inbox;
  std::vector<Folder> Places;
  std::vector<Folder> Folders;
  bool Empty = false;
  bool Synced = false;
  bool Whole = false;
  bool Holds = false;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using L = FolderList;
    return std::make_tuple(json::F("path", &L::Path),
                           json::F("parent", &L::Parent, json::kOmitEmpty), json::F("sep", &L::Sep),
                           json::F("inbox", &L::Inbox), json::F("places", &L::Places),
                           json::F("folders", &L::Folders), json::F("empty", &L::Empty),
                           json::F("synced", &L::Synced, json::kOmitEmpty),
                           json::F("whole", &L::Whole, json::kOmitEmpty),
                           json::F("holds", &L::Holds, json::kOmitEmpty));
  }
};

}  // namespace zorv::devsync
