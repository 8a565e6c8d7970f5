// Small JSON state files kept whole (settings, the download list, resume state, ...): a missing
// file reads as the caller's starting value, a damaged file is moved aside and reported, and every
// write goes through a synced temporary file renamed over the old one, so a crash leaves the old
// file or the new one, never half of one. Also the program's random identifiers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv::store {

// Every damaged-file error wraps this (and the decoder's error).
inline const base::Error ErrCorrupt = base::New("corrupt file");

// Who may read a file that writeAtomic creates. State files are private to their user unless
// a caller asks otherwise.
enum class Access { kShared, kOwnerOnly };

// Replaces path by data through a temporary file in the same folder (name + ".<random>.tmp"),
// written, flushed to disk, renamed over the target with platform::Rename, after which the folder
// is synced too. Missing folders are made owner-only. No temporary file is left behind.
base::Error writeAtomic(const std::string& path, std::string_view data,
                        Access access = Access::kOwnerOnly);

// Deletes the temporary files that writeAtomic left beside path when the program was killed
// during a save (name + ".<8 hex digits>.tmp"). Only for a file that one owner saves, before its
// first save: a save under way elsewhere would lose its temporary file.
void RemoveLeftovers(const std::string& path);

// 2n lower-case hex digits from n secure random bytes.
std::string RandomHex(size_t n);

namespace detail {
// The file's bytes; nullopt when it does not exist; an error for any other read failure.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path);
// Moves a damaged file aside and builds the error Load returns.
base::Error SetAside(const std::string& path, const base::Error& decode_error);
}  // namespace detail

// One JSON value of type T kept in one file. Its lock serialises this object's Load and Save.
template <class T>
class File {
 public:
  explicit File(std::string path, Access access = Access::kOwnerOnly)
      : path_(std::move(path)), access_(access) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& path() const { return path_; }

  // Fills *value from the file over what it already holds. A missing file leaves it untouched.
  base::Error Load(T* value) {
    std::lock_guard lock(mu_);
    auto data = detail::ReadIfExists(path_);
    if (!data) return data.error();
    if (!*data) return {};
    base::Error err = base::json::Unmarshal(**data, value);
    if (!err) return {};
    return detail::SetAside(path_, err);
  }

  // Replaces the file with value.
  base::Error Save(const T& value) {
    std::string text = base::json::MarshalIndent(value);
    std::lock_guard lock(mu_);
    return writeAtomic(path_, text, access_);
  }

 private:
  const std::string path_;
  const Access access_;
  std::mutex mu_;  // one read or write of the file at a time: blocking under it is its purpose
};

template <class T>
std::unique_ptr<File<T>> NewFile(std::string path, Access access = Access::kOwnerOnly) {
  return std::make_unique<File<T>>(std::move(path), access);
}

// Moving a damaged state file aside, for the state files kept outside store::File.
using detail::SetAside;

}  // namespace zorv::store
