/*
 * Puts libsecret's blocking calls behind the Backend interface. SystemBackend looks for a session
 * bus once and returns either a backend that talks to the Secret Service or one that refuses each
 * call. Read, Write and Delete build an attribute table, run one libsecret call under WithLimit
 * and turn a GError into a base::Error through FromGError. That last step decides whether the
 * error wraps ErrNoService, which is how a Store tells an absent credential store from one that
 * failed.
 */
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/blocking.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "secrets/secrets.hpp"

namespace zorv::secrets {

namespace {

// Secrets are kept with the attributes service = "Zorv" and name = the secret's name.
const SecretSchema* Schema() {
  // With SECRET_SCHEMA_NONE the schema's name is matched too, so changing it would hide the
  // secrets already stored. The null entry ends the attribute list.
  static const SecretSchema schema = {
      "app.zorv.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

struct Attributes {
  explicit Attributes(const std::string& name)
      : table(secret_attributes_build(Schema(), "service", "Zorv", "name", name.c_str(), nullptr)) {
  }
  ~Attributes() { g_hash_table_unref(table); }
  GHashTable* table;
};

// Whether the bus says that nobody provides the Secret Service (none installed, none running).
bool NoService(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Takes over error and frees it, so callers must not touch it afterwards. The message and the
// absent flag are both read before the free.
base::Error FromGError(GError* error, std::string_view what) {
  std::string message = error ? error->message : "unknown error";
  bool absent = error && NoService(error);
  if (error) g_error_free(error);
  std::string text = base::Sprintf("Secret Service: %s: %s", what, message);
  return absent ? base::WrapAs(text, ErrNoService) : base::New(text);
}

// Runs call(cancellable) with the cancellable cancelled once limit has passed.
template <class F>
auto WithLimit(base::Duration limit, F call) {
  GCancellable* cancellable = g_cancellable_new();
  base::Mutex mu;
  base::CondVar cv;
  bool done = false;
  std::jthread timer([&] {
    std::unique_lock lock(mu);
    // The predicate also covers a call that finished before this wait began: done is already true,
    // so nothing is cancelled.
    if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    // Setting done under the lock keeps the change from falling between the timer's check and its
    // sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The timer uses cancellable, so it has to end before the reference is dropped.
  timer.join();
  g_object_unref(cancellable);
  return result;
}

class SecretService : public Backend {
 public:
  explicit SecretService(base::Duration limit) : limit_(limit) {}

  base::Result<std::optional<std::string>> Read(const std::string& name) override {
    Attributes attributes(name);
    GError* error = nullptr;
    SecretValue* value = WithLimit(limit_, [&](GCancellable* cancellable) {
      return secret_password_lookupv_binary_sync(Schema(), attributes.table, cancellable, &error);
    });
    // A null value alone may mean a missing secret or a failure, so error is checked first.
    if (error) return base::Fail(FromGError(error, "reading"));
    if (!value) return std::nullopt;
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    // Copied by size, which keeps zero bytes, and before the unref that may free them.
    std::string secret(bytes, size);
    secret_value_unref(value);
    return secret;
  }

  base::Error Write(const std::string& name, std::string_view secret) override {
    Attributes attributes(name);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "application/octet-stream");
    std::string label = "Zorv:" + name;
    GError* error = nullptr;
    gboolean stored = WithLimit(limit_, [&](GCancellable* cancellable) {
      return secret_password_storev_binary_sync(Schema(), attributes.table,
                                                SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                cancellable, &error);
    });
    secret_value_unref(value);
    if (!stored) return FromGError(error, "writing");
    return {};
  }

  base::Error Delete(const std::string& name) override {
    Attributes attributes(name);
    GError* error = nullptr;
    gboolean removed = WithLimit(limit_, [&](GCancellable* cancellable) {
      return secret_password_clearv_sync(Schema(), attributes.table, cancellable, &error);
    });
    // FALSE without an error means that nothing matched.
    if (error) return FromGError(error, "deleting");
    return removed ? base::Error() : ErrNotFound;
  }

 private:
  base::Duration limit_;
};

// Refuses everything with one reason.
class Unavailable : public Backend {
 public:
  explicit Unavailable(base::Error reason) : reason_(std::move(reason)) {}
  base::Result<std::optional<std::string>> Read(const std::string&) override {
    return base::Fail(reason_);
  }
  base::Error Write(const std::string&, std::string_view) override { return reason_; }
  base::Error Delete(const std::string&) override { return reason_; }

 private:
  base::Error reason_;
};

// Accepts a non-empty bus address, or else a socket named bus in the runtime folder, such as
// /run/user/1000/bus. It doesn't connect, so a bus that is dead or silent shows up only in the
// first call.
bool HaveSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  auto st = base::Stat(std::string(runtime) + "/bus");
  return st && S_ISSOCK(st->st_mode);
}

}  // namespace

std::shared_ptr<Backend> SystemBackend(base::Duration limit) {
  if (!HaveSessionBus()) {
    return std::make_shared<Unavailable>(
        base::WrapAs("no session bus for the Secret Service", ErrNoService));
  }
  return std::make_shared<SecretService>(limit);
}

}  // namespace zorv::secrets
