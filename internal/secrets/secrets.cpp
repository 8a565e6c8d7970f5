#include "secrets/secrets.hpp"

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/format.hpp"

namespace zorv::secrets {

std::unique_ptr<Store> Store::New(std::string dir) {
  return std::make_unique<Store>(std::move(dir), SystemBackend(), base::Logger::Default());
}

Store::Store(std::string dir, std::shared_ptr<Backend> backend, base::Logger log)
    : dir_(std::move(dir)), backend_(std::move(backend)), log_(std::move(log)) {}

bool Store::useFiles() {
  std::lock_guard lock(mu_);
  return fallback_;
}

void Store::fallBack(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (fallback_) return;
  fallback_ = true;
  if (!base::Is(err, ErrNoService)) failure_ = err;
  log_.Warn("no credential store; keeping Zorv Cloud's keys in files only you can read",
            {{"err", err}});
}

base::Error Store::ServiceFailure() {
  std::lock_guard lock(mu_);
  return failure_;
}

base::Result<std::string> Store::path(const std::string& name) const {
  // Names are the callers' own; one that could leave the folder is refused all the same.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("bad secret name %q", name));
  }
  return dir_ + "/" + name;
}

template <class F>
auto Store::waited(F call) {
  base::Timer notice = base::Timer::After(kWaitNotice, [log = log_] {
    log.Info("waiting for the credential store to answer; it may be asking to be unlocked");
  });
  auto result = call();
  notice.Stop();
  return result;
}

base::Error Store::writeCredential(const std::string& name, std::string_view secret) {
  if (secret.size() > kMaxSecret) return ErrTooLong;
  return waited([&] { return backend_->Write(name, secret); });
}

base::Result<std::optional<std::string>> Store::Get(const std::string& name) {
  auto file = path(name);
  if (!file) return base::Fail(file.error());
  if (!useFiles()) {
    auto credential = waited([&] { return backend_->Read(name); });
    if (credential && *credential) return credential;
    if (!credential) fallBack(credential.error());
  }
  auto data = base::ReadFileIfExists(*file);
  if (!data || !*data) return data;
  if (!useFiles() && !writeCredential(name, **data)) {
    // The secret is in the credential store now; a copy left in its file is read only if the
    // store fails later, and was there before this call anyway.
    if (base::Error err = base::RemoveIfExists(*file)) {
      log_.Warn("couldn't remove a secret's file after moving it to the credential store",
                {{"err", err}});
    }
  }
  return data;
}

base::Error Store::Set(const std::string& name, std::string_view secret) {
  auto file = path(name);
  if (!file) return file.error();
  if (!useFiles()) {
    base::Error err = writeCredential(name, secret);
    if (!err) {
      // A file left behind would keep the old secret readable, and a later fallback to files
      // would read it as the current one: that is a failure of this call.
      if (base::Error removed = base::RemoveIfExists(*file)) {
        return base::Wrap(removed, "the secret is in the credential store, but its old file stays");
      }
      return {};
    }
    fallBack(err);
  }
  return WritePrivate(*file, secret);
}

base::Error Store::Delete(const std::string& name) {
  auto file = path(name);
  if (!file) return file.error();
  if (!useFiles()) {
    base::Error err = waited([&] { return backend_->Delete(name); });
    if (err && !base::Is(err, ErrNotFound)) fallBack(err);
  }
  return base::RemoveIfExists(*file);
}

base::Error WritePrivate(const std::string& path, std::string_view data) {
  return base::AtomicWrite(path, data, 0600);
}

}  // namespace zorv::secrets
