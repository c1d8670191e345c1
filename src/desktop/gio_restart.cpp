/*
 * Gives up an application's bus name, then its object, then the session bus connection, because
 * the name can be released only while that connection is open.
 */
#include "desktop/gio_restart.h"

#include <gio/gio.h>

#include <string>

namespace qv::desktop {

void ReleaseApplication(GApplication* app) {
  if (app == nullptr) return;
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  // This extra reference keeps the connection valid for the flush and close after app is dropped.
  if (bus != nullptr) g_object_ref(bus);
  const char* id = g_application_get_application_id(app);
  const std::string name = id != nullptr ? id : "";
  if (bus != nullptr && !name.empty()) {
    // The reply comes once the bus has let the name go.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    // A failed or timed-out call gives null, and the teardown goes on.
    if (reply != nullptr) g_variant_unref(reply);
  }
  g_object_unref(app);
  if (bus != nullptr) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

}  // namespace qv::desktop
