// Method calls on the user's session bus (D-Bus), for the desktop services the program asks of it.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace zorv::platform::detail {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the bus socket in XDG_RUNTIME_DIR;
// empty when there is none. Never D-Bus's autolaunch, which would start a bus of its own.
std::string sessionBusAddress();

// Calls one method over a connection of its own (closed afterwards), waiting at most timeout_ms.
// args may be a floating reference, which the call takes over, or nullptr.
base::Result<VariantPtr> callSessionBus(const char* name, const char* object, const char* interface,
                                        const char* method, GVariant* args,
                                        const GVariantType* reply_type, int timeout_ms);

// The text of a GLib error (which it frees) behind context.
base::Error FromGError(::GError* error, std::string_view context);

}  // namespace zorv::platform::detail
