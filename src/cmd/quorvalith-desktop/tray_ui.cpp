/*
 * Shows the tray icon and turns menu clicks into calls on the service. start makes the indicator
 * and applies the model's first change; after that update feeds each State to the model and, if
 * something changed, queues apply on the GTK thread. apply builds a whole new menu, and an item
 * with an action carries a small record that onItem reads back when it is clicked. Scan, resume
 * and pause then run as tasks, while showing the window and quitting are called directly.
 */
#include "tray_ui.h"

#include <fmt/format.h>

#include "mainloop.h"
#include "xembed.h"

namespace qv::desktopapp {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// What a menu item does, kept on the item.
struct itemAction {
  TrayUI* tray;
  desktop::TrayAction action;
  // Read for Pause alone; the other items pass 0.
  int minutes;
};

// GLib calls this when the signal connection goes away with its menu item, so a replaced menu
// frees its records.
void dropItem(gpointer data, GClosure*) { delete static_cast<itemAction*>(data); }

}  // namespace

// Pause is split off here because it needs the minutes, which act does not take.
void TrayUI::onItem(GtkMenuItem*, gpointer data) {
  auto* ia = static_cast<itemAction*>(data);
  if (ia->action == desktop::TrayAction::Pause) {
    ia->tray->pause(ia->minutes);
  } else {
    ia->tray->act(ia->action);
  }
}

TrayUI::TrayUI(std::string id, desktop::DesktopService& svc, std::function<void()> showMain,
               std::function<void()> quit, std::function<void(const Error&)> reportError,
               std::string iconDir)
    : id_(std::move(id)),
      svc_(svc),
      showMain_(std::move(showMain)),
      quit_(std::move(quit)),
      reportError_(std::move(reportError)),
      iconDir_(std::move(iconDir)) {}

TrayUI::~TrayUI() {
  // Tasks hold this and use svc_, so they have to end before the members are destroyed.
  Shutdown();
  // The indicator owns its menu.
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

void TrayUI::Shutdown() { tasks_.Wait(std::chrono::hours(1)); }

bool TrayUI::hostPresent(std::string* why) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    *why = fmt::format("failed to connect to DBus: {}",
                       err != nullptr ? err->message : "no session bus");
    if (err != nullptr) g_error_free(err);
    return false;
  }
  // NameHasOwner only asks whether the name is taken and does not start a watcher. The call blocks
  // its thread for up to 5000 ms.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  bool watcher = false;
  if (r != nullptr) {
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    watcher = has != FALSE;
    g_variant_unref(r);
  } else if (err != nullptr) {
    // A failed query counts as no watcher, so the XEmbed check below still decides.
    g_error_free(err);
  }
  if (watcher) return true;
  // The indicator falls back to an XEmbed icon, which needs a tray that owns the selection.
  if (XEmbedTrayPresent()) return true;
  *why = fmt::format("failed to register: no {} on the session bus and no XEmbed tray", kWatcher);
  return false;
}

void TrayUI::start() {
  if (indicator_ != nullptr) return;
  // The indicator's fallback icon (without a StatusNotifierWatcher) adds the icon folder to
  // the icon theme's search path and reads past the path list's end when it is not there
  // yet; with the folder already in the list it stops at it.
  if (!iconDir_.empty())
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconDir_.c_str());
  // Amber is the icon until a change from the model brings another.
  indicator_ = app_indicator_new(id_.c_str(), std::string(desktop::TrayIconName("amber")).c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
  app_indicator_set_title(indicator_, "QuorValith");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  std::string why;
  // A missing tray is only reported: the indicator stays and still gets its menu below.
  if (!hostPresent(&why)) reportError_(Error(fmt::format("systray error: {}", why)));
  if (auto c = model_.Start(std::chrono::system_clock::now())) apply(*c);
}

void TrayUI::update(const desktop::State& s) {
  auto c = model_.Update(std::chrono::system_clock::now(), s);
  if (!c) return;
  // The change moves into the closure, since update returns before the GTK thread runs it.
  OnMain([this, c = std::move(*c)] { apply(c); });
}

void TrayUI::apply(const desktop::TrayChange& c) {
  // Without an indicator there is nothing to set the menu on, so a change that comes before start
  // is dropped.
  if (indicator_ == nullptr) return;
  GtkWidget* menu = gtk_menu_new();
  auto addItem = [&](GtkWidget* shell, const std::string& label, bool enabled,
                     desktop::TrayAction a, int minutes) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_sensitive(item, enabled);
    // Items without an action get no handler and no record, so None does not reach act from a
    // click.
    if (a != desktop::TrayAction::None) {
      g_signal_connect_data(item, "activate", G_CALLBACK(onItem), new itemAction{this, a, minutes},
                            dropItem, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    return item;
  };
  for (const auto& i : c.Menu) {
    if (i.Separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    if (i.PauseSubmenu) {
      // The parent item only opens the submenu; each option below carries Pause with its own
      // minutes.
      GtkWidget* item = addItem(menu, i.Label, i.Enabled, desktop::TrayAction::None, 0);
      GtkWidget* sub = gtk_menu_new();
      for (const auto& o : desktop::kPauseOptions) {
        addItem(sub, std::string(o.Label), true, desktop::TrayAction::Pause, o.Minutes);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      continue;
    }
    addItem(menu, i.Label, i.Enabled, i.Action, 0);
  }
  // GTK widgets start hidden, so the items would not appear without this.
  gtk_widget_show_all(menu);
  // Takes the menu and lets go of the one before.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // An empty Icon means the one already shown stays.
  if (c.Icon) app_indicator_set_icon_full(indicator_, c.Icon->c_str(), "QuorValith");
}

void TrayUI::pause(int minutes) {
  // Up to 75 s while the guard asks the user: off the GTK loop.
  tasks_.Go([this, minutes] { svc_.pauseFromTray(minutes); });
}

void TrayUI::act(desktop::TrayAction a) {
  switch (a) {
    case desktop::TrayAction::Scan:
      tasks_.Go([this] { svc_.scanFromTray(); });
      break;
    case desktop::TrayAction::Resume:
      tasks_.Go([this] { svc_.resumeFromTray(); });
      break;
    case desktop::TrayAction::Alerts:
      // The window is shown first, then the page is sent to its alerts view.
      showMain_();
      svc_.navigate("alerts");
      break;
    case desktop::TrayAction::Open:
      showMain_();
      break;
    case desktop::TrayAction::Quit:
      quit_();
      break;
    // onItem sends Pause to pause, so there is nothing to do here.
    case desktop::TrayAction::Pause:
    case desktop::TrayAction::None:
      break;
  }
}

}  // namespace qv::desktopapp
