// What link-<id>.json holds, a link's memory: the base both computers last agreed on and this
// computer's last scan, each an index shared rather than copied, and how they read and write.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "base/json.hpp"
#include "devsync/devsync.hpp"

namespace zorv::devsync {

// This computer's last scan of a link's folder, shared and never changed once made, so that a
// session and an "index" answer hand it on rather than copy it. Empty before the first scan.
class lastScan {
 public:
  lastScan() = default;
  // Implicit, so that a memory is made from a plain index.
  lastScan(Index index) : p_(std::make_shared<const Index>(std::move(index))) {}
  lastScan(std::shared_ptr<const Index> p) : p_(std::move(p)) {}
  explicit operator bool() const { return p_ != nullptr; }
  const Index& operator*() const { return *p_; }
  const Index* operator->() const { return p_.get(); }
  const std::shared_ptr<const Index>& shared() const { return p_; }

 private:
  std::shared_ptr<const Index> p_;
};

// What both computers last agreed each path of a link to be. Sessions and "index" answers take
// it as a shared index that never changes under them, rather than a copy of their own: the first
// change after one was handed out (all under the Syncer's lock) changes a copy.
class agreedBase {
 public:
  agreedBase() = default;
  // Implicit, so that a memory is made from a plain index.
  agreedBase(Index index) : p_(std::make_shared<Index>(std::move(index))) {}
  agreedBase(const agreedBase& o) : p_(o.p_ ? std::make_shared<Index>(*o.p_) : nullptr) {}
  agreedBase(agreedBase&&) = default;
  agreedBase& operator=(const agreedBase& o) {
    if (this != &o) *this = agreedBase(o);
    return *this;
  }
  agreedBase& operator=(agreedBase&&) = default;

  operator const Index&() const { return p_ ? *p_ : none(); }
  const Index& index() const { return *this; }
  size_t size() const { return index().size(); }
  bool empty() const { return index().empty(); }
  bool contains(const std::string& path) const { return index().contains(path); }
  const Entry& at(const std::string& path) const { return index().at(path); }

  // The index as it is now, never changed after.
  std::shared_ptr<const Index> shared() const {
    if (!p_) return std::make_shared<const Index>();
    handed_ = true;
    return p_;
  }
  // Whether index is the one held now.
  bool holds(const std::shared_ptr<const Index>& index) const { return p_ && p_ == index; }
  // The index to change: a copy when the one held was handed out.
  Index& edit() {
    if (!p_) {
      p_ = std::make_shared<Index>();
    } else if (handed_) {
      p_ = std::make_shared<Index>(*p_);
    }
    handed_ = false;
    return *p_;
  }

 private:
  static const Index& none() {
    static const Index empty;
    return empty;
  }
  std::shared_ptr<Index> p_;
  mutable bool handed_ = false;
};

// The whole of link-<id>.json.
struct memory {
  agreedBase base;   // what both computers last agreed each path to be
  lastScan scanned;  // this computer's last scan; none before the first
  // Whether the link's folder was a mount point at the last scan: an unmounted disk leaves an
  // empty folder that must not read as every file deleted.
  bool mount = false;
  // The link was moved to a new folder here, and no session has ended well in it since: its
  // "index" answers refuse, and its plans take the other computer's base as empty, so that the
  // new folder fills from the other computer rather than making it bin its files. Kept with the
  // memory, so that a restart in between doesn't lose it.
  bool moved = false;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("base", &memory::base),
                           json::F("scanned", &memory::scanned, json::kOmitEmpty),
                           json::F("mount", &memory::mount, json::kOmitEmpty),
                           json::F("moved", &memory::moved, json::kOmitEmpty));
  }
};

}  // namespace zorv::devsync

// The agreed base reads and writes as the index it holds.
template <>
struct zorv::base::json::Codec<zorv::devsync::agreedBase> {
  using Index = zorv::devsync::Index;
  using agreedBase = zorv::devsync::agreedBase;
  static void Write(Writer& w, const agreedBase& v) { Codec<Index>::Write(w, v.index()); }
  static void Read(Source& s, agreedBase* out, Reader& r) {
    Index index = out->index();
    Codec<Index>::Read(s, &index, r);
    *out = agreedBase(std::move(index));
  }
  static bool IsEmpty(const agreedBase& v) { return v.empty(); }
};

// A last scan reads and writes as an optional index: absent is null, present and empty {}.
template <>
struct zorv::base::json::Codec<zorv::devsync::lastScan> {
  using Index = zorv::devsync::Index;
  using lastScan = zorv::devsync::lastScan;
  static void Write(Writer& w, const lastScan& v) {
    if (!v) {
      w.Null();
    } else {
      Codec<Index>::WriteItems(w, *v);
    }
  }
  static void Read(Source& s, lastScan* out, Reader& r) {
    if (s.Peek() == Value::Type::kNull) {
      s.Null();
      *out = lastScan();
      return;
    }
    Index index = *out ? *out->shared() : Index{};
    Codec<Index>::Read(s, &index, r);
    *out = lastScan(std::move(index));
  }
  static bool IsEmpty(const lastScan& v) { return !v; }
};
