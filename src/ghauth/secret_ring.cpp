/*
 * Keeps secrets in the desktop's Secret Service through libsecret, behind the ring interface. Each
 * operation first checks that there is a session bus, then makes one blocking libsecret call, and
 * turns a GLib error into one of two sorts: no keychain to talk to, or a keychain that refused.
 * The store depends on that difference, since a missing keychain means it looks no further than
 * its file, while a refusal can be reported to the user. There is no time limit here; callers have
 * to add one.
 */
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "ghauth/store.h"

namespace qv::ghauth {

namespace {

// Items of any program that carry these two attributes; the schema name is not matched.
const SecretSchema* schema() {
  // Built once and kept for the life of the process, so the pointer stays valid. The zeroed rest
  // of the attribute array matters: libsecret stops at the first entry without a name.
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.freedesktop.Secret.Generic";
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Frees the error on every way out of a function. GLib wants the pointer to be null before a call,
// so each call gets a fresh one.
struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e != nullptr) g_error_free(e);
  }
};

// Errors that mean there is no keychain to talk to, rather than a keychain that refused.
bool unreachable(const GError* e) {
  // Codes have a meaning only within their domain, so the domain is compared first.
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        // Other bus errors, such as a denied access, count as a refusal.
        return false;
    }
  }
  return e->domain == G_IO_ERROR &&
         (e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_TIMED_OUT);
}

Error fromGError(const GError* e) {
  // Copied, because the caller frees the GError once this returns.
  const std::string text = e->message != nullptr ? e->message : "unknown error";
  if (unreachable(e)) return Error(ErrNoKeychain, fmt::format("{}: {}", ErrNoKeychain.text, text));
  return Error(text);
}

// The session bus, or ErrNoKeychain; libsecret would otherwise report its absence in many
// ways.
Status sessionBus() {
  GErrorPtr err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  if (bus == nullptr) {
    return Fail(
        Error(ErrNoKeychain, fmt::format("{}: no session bus: {}", ErrNoKeychain.text,
                                         err.e != nullptr ? err.e->message : "unknown error")));
  }
  // Drops only the reference taken here; GLib shares the session connection between its users.
  g_object_unref(bus);
  return {};
}

class SecretService : public Ring {
 public:
  Status Delete(const std::string& service, const std::string& account) override {
    if (auto s = sessionBus(); !s) return s;
    GErrorPtr err;
    // The return value only tells whether something was removed, so it is ignored: deleting an
    // item that is not there succeeds. The names passed must be those in the schema, and the list
    // ends with a null.
    secret_password_clear_sync(schema(), nullptr, &err.e, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (err.e != nullptr) return Fail(fromGError(err.e));
    return {};
  }

  Result<std::string> Get(const std::string& service, const std::string& account) override {
    if (auto s = sessionBus(); !s) return Fail(s.error());
    GErrorPtr err;
    gchar* secret = secret_password_lookup_sync(
        schema(), nullptr, &err.e, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err.e != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return Fail(fromGError(err.e));
    }
    // No secret and no error is how libsecret reports that nothing matched.
    if (secret == nullptr) return Fail(ErrNotFound);
    std::string out(secret);
    // Memory from libsecret goes back through its own function, which also wipes it.
    secret_password_free(secret);
    return out;
  }

  Status Set(const std::string& service, const std::string& account,
             const std::string& secret) override {
    if (auto s = sessionBus(); !s) return s;
    GErrorPtr err;
    // Shown by keychain programs, for example "QuorValith (github.com)"; lookups use the
    // attributes, not the label.
    const std::string label = fmt::format("{} ({})", service, account);
    // An item with the same attributes in the collection is replaced, so repeated saves do not
    // pile up.
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &err.e,
        "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err.e != nullptr) return Fail(fromGError(err.e));
    if (!ok) return Fail("the keychain did not store the item");
    return {};
  }
};

}  // namespace

std::shared_ptr<Ring> SecretServiceRing() { return std::make_shared<SecretService>(); }

}  // namespace qv::ghauth
