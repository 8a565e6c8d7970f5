/*
 * Finds the session bus, opens a connection to it for a single method call, and turns GLib
 * failures into base errors. callSessionBus takes its address from sessionBusAddress, gives up
 * before connecting when that is empty, and passes GLib's failures through FromGError, which frees
 * the GError.
 */
#include "platform/session_bus_linux.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/format.hpp"

namespace zorv::platform::detail {

std::string sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable set to nothing counts as unset, here and for the runtime folder below.
  if (address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return "";
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  // Escaping keeps characters such as a comma in the path from being read as address syntax.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string out = std::string("unix:path=") + escaped;
  g_free(escaped);
  return out;
}

base::Error FromGError(::GError* error, std::string_view context) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return base::Errorf("%s: %s", context, message);
}

base::Result<VariantPtr> callSessionBus(const char* name, const char* object, const char* interface,
                                        const char* method, GVariant* args,
                                        const GVariantType* reply_type, int timeout_ms) {
  // Sinking a floating args first gives it an owner, so the early returns below release it too.
  VariantPtr owned_args(args ? g_variant_ref_sink(args) : nullptr);
  std::string address = sessionBusAddress();
  if (address.empty()) return base::Fail(base::New("no session bus"));
  ::GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) return base::Fail(FromGError(error, "connecting to the session bus"));
  GVariant* reply =
      g_dbus_connection_call_sync(conn, name, object, interface, method, owned_args.get(),
                                  reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  // The connection belongs to this call alone, so closing it disturbs no other user; reply and
  // error stay valid after it.
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  if (!reply) return base::Fail(FromGError(error, base::Sprintf("%s.%s", interface, method)));
  return VariantPtr(reply);
}

}  // namespace zorv::platform::detail
