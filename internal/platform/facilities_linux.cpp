#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "base/oserror.hpp"
#include "platform/facilities.hpp"
#include "platform/session_bus_linux.hpp"

namespace zorv::platform {

namespace {

constexpr int kPortalTimeoutMs = 2000;

bool Unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Sets or, for an empty value, removes one attribute. *unsupported turns on when the file system
// keeps no user attributes.
base::Error SetAttribute(const std::string& path, const char* name, const std::string& value,
                         bool* unsupported) {
  int rc = value.empty() ? ::removexattr(path.c_str(), name)
                         : ::setxattr(path.c_str(), name, value.data(), value.size(), 0);
  if (rc == 0) return {};
  int err = errno;
  if (Unsupported(err)) {
    *unsupported = true;
    return {};
  }
  if (value.empty() && err == ENODATA) return {};
  return base::Errorf("marking %s as downloaded: %w", path, base::SystemError(err));
}

// The desktop portal's color-scheme: 0 no preference, 1 dark, 2 light; none without a portal.
std::optional<uint32_t> PortalColorScheme() {
  auto reply =
      detail::callSessionBus("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Settings", "Read",
                             g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                             G_VARIANT_TYPE("(v)"), kPortalTimeoutMs);
  if (!reply) return std::nullopt;
  GVariant* value = g_variant_get_child_value(reply->get(), 0);
  // Older portals wrap the value in one more variant.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<uint32_t> scheme;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
    scheme = g_variant_get_uint32(value);
  if (value) g_variant_unref(value);
  return scheme;
}

// GNOME's org.gnome.desktop.interface color-scheme, or empty when that setting is not installed.
std::string GnomeColorScheme() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return "";
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return "";
  std::string scheme;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* value = g_settings_get_string(settings, "color-scheme");
    scheme = value ? value : "";
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return scheme;
}

}  // namespace

base::Error MarkDownloaded(const std::string& path, const std::string& address,
                           const std::string& page) {
  bool unsupported = false;
  if (base::Error err =
          SetAttribute(path, "user.xdg.origin.url", detail::webAddress(address), &unsupported)) {
    return err;
  }
  if (unsupported) return {};
  return SetAttribute(path, "user.xdg.referrer.url", detail::webAddress(page), &unsupported);
}

bool SameDrive(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(detail::existing(detail::absolute(a)).c_str(), &sa) != 0) return false;
  if (::stat(detail::existing(detail::absolute(b)).c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
}

base::Error Hide(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::PathError("hide", path, errno);
  }
  return {};
}

base::Result<VolumeSpace> FreeSpace(const std::string& path) {
  std::string folder = detail::absolute(detail::existing(path));
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) {
    return base::Fail(base::PathError("statvfs", folder, errno));
  }
  return VolumeSpace{.Free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                     .Total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize};
}

bool PrefersDark() {
  std::optional<uint32_t> portal = PortalColorScheme();
  if (portal == 1u || portal == 2u) return detail::prefersDark(portal, "");
  return detail::prefersDark(portal, GnomeColorScheme());
}

}  // namespace zorv::platform
