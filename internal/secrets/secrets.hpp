// Named small secrets (the cloud session, the device's relay identity, the OpenSubtitles account)
// kept in the desktop's credential store, the Secret Service, with files that only the user can
// read as the fallback when that store doesn't work. Also WritePrivate, the owner-only file writer
// that the fallback and the device relay use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace zorv::secrets {

// A credential store's answer when it has no secret of that name.
inline const base::Error ErrNotFound = base::New("no such secret");
// Secrets are refused by the credential store above this size (and kept in files instead).
inline constexpr size_t kMaxSecret = 2560;
inline const base::Error ErrTooLong = base::New("the secret is longer than 2560 bytes");
// What a backend's failure wraps when the machine has no credential store at all (no session bus,
// nobody providing the Secret Service on it), as opposed to one that is there but failed.
inline const base::Error ErrNoService = base::New("no credential store on this machine");

// The system's credential store, one secret per name. A failure of any call wraps ErrNoService
// when there is no credential store to ask.
class Backend {
 public:
  virtual ~Backend() = default;
  // The secret of name, or nullopt when there is none.
  virtual base::Result<std::optional<std::string>> Read(const std::string& name) = 0;
  // Creates or replaces the secret of name.
  virtual base::Error Write(const std::string& name, std::string_view secret) = 0;
  // Removes the secret of name; ErrNotFound when there was none.
  virtual base::Error Delete(const std::string& name) = 0;
};

// How long one Secret Service call may take: a keyring that waits for the user to unlock it (or a
// bus that never answers) fails the call instead, and the Store turns to its files.
inline constexpr base::Duration kServiceLimit = std::chrono::seconds(5);
// How long a credential store's call may take before the log says that Zorv waits for it: a
// start in the background can sit behind a keyring's unlock prompt that nobody sees.
inline constexpr base::Duration kWaitNotice = std::chrono::seconds(1);

// The Secret Service (through libsecret) when there is a session bus; without one, a store that
// refuses every call, so that a Store keeps its secrets in files. Each call fails after limit.
std::shared_ptr<Backend> SystemBackend(base::Duration limit = kServiceLimit);

// Secrets of one caller: in the credential store, else as files in dir (one owner-only file per
// secret, named as the secret, in an owner-only folder). The first failure of the credential store
// (other than a missing secret) turns this Store to files for the rest of the run, with one warning
// in the log; the next run's Get moves file-kept secrets back into a working credential store.
class Store {
 public:
  // A store on the system's credential store, logging to the program's logger.
  static std::unique_ptr<Store> New(std::string dir);
  Store(std::string dir, std::shared_ptr<Backend> backend, base::Logger log);

  // The secret of name; nullopt when it is nowhere. A credential wins over a file of the same
  // name; a secret found only as a file is moved into the credential store when that works.
  base::Result<std::optional<std::string>> Get(const std::string& name);
  // Keeps the secret; only the file's failure is reported when the credential store fails.
  base::Error Set(const std::string& name, std::string_view secret);
  // Removes the secret from both places; a secret that is nowhere is no error.
  base::Error Delete(const std::string& name);

  // The failure that turned this store to its files when the credential store was there but
  // failed (a keyring still locked, a call that timed out, a secret it refused); empty while it
  // works or when the machine has none. Get's "nothing stored" is then only what the files hold,
  // and a caller that would make something new in its place can wait for the next run instead.
  base::Error ServiceFailure();

 private:
  bool useFiles();
  void fallBack(const base::Error& err);
  base::Result<std::string> path(const std::string& name) const;
  base::Error writeCredential(const std::string& name, std::string_view secret);
  // Runs a call of the credential store, logging once when it is still waiting after
  // kWaitNotice.
  template <class F>
  auto waited(F call);

  const std::string dir_;
  const std::shared_ptr<Backend> backend_;
  const base::Logger log_;
  base::Mutex mu_;         // guards fallback_ and failure_
  bool fallback_ = false;  // the credential store failed in this run: files only
  base::Error failure_;    // why, when the credential store was there
};

// Writes a file that only the user can read (0600, in folders made 0700 where missing), replacing
// it whole: through a temporary file in the same folder that is written, flushed to disk and then
// renamed over the target, so that a crash leaves the old secret or the new one, never an empty
// file. No temporary file is left behind.
base::Error WritePrivate(const std::string& path, std::string_view data);

}  // namespace zorv::secrets
