/*
 * Runs the desktop app: it builds the guard's client, the notifier, the controller and the
 * service, puts a GTK application with a window and a tray over them, and cleans up when the main
 * loop ends. The service reaches the rest through its hooks, which RunApp fills before it starts
 * the loop. Shell's signal handlers get the Shell as their user data and share window_, dialog_
 * and quitting_. Showing, quitting and the folder picker hand their GTK work to OnMain.
 */
#include "app.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <utility>

#include "desktop/adopt.h"
#include "desktop/appconfig.h"
#include "desktop/appupdate.h"
#include "desktop/autostart.h"
#include "desktop/cli.h"
#include "desktop/controller.h"
#include "desktop/gio_restart.h"
#include "desktop/guardapi.h"
#include "desktop/location.h"
#include "libnotify_service.h"
#include "localapi/client.h"
#include "mainloop.h"
#include "platform/platform.h"

namespace qv::desktopapp {

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1040;
constexpr int kHeight = 680;
constexpr std::string_view kIconRoot = "/com/quorvalith/desktop/icons/";
// Looked up under kIconRoot and written under the same names; RunApp passes the first to the
// notification service.
const char* const kIconFiles[] = {"quorvalith.png", "quorvalith-tray-red.png",
                                  "quorvalith-tray-green.png", "quorvalith-tray-amber.png"};

// The compiled-in icons as files, for the tray host and the notification server to read.
std::string writeIcons() {
  GError* err = nullptr;
  // The smart pointer frees only the name. The folder itself stays until RunApp removes it after
  // the loop.
  std::unique_ptr<char, GFreeDeleter> dir(g_dir_make_tmp("quorvalith-desktop-XXXXXX", &err));
  if (dir == nullptr) {
    Log(fmt::format("icons: {}", err != nullptr ? err->message : "no temporary folder"));
    if (err != nullptr) g_error_free(err);
    // An empty result means no icon folder: RunApp then gives the notifier no icon path and has
    // nothing to remove.
    return "";
  }
  for (const char* name : kIconFiles) {
    GBytes* b = g_resources_lookup_data((std::string(kIconRoot) + name).c_str(),
                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // A missing icon or a failed write costs only that icon; the folder is returned all the same.
    if (b == nullptr) continue;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(b, &size));
    const std::string path = (fs::path(dir.get()) / name).string();
    if (!g_file_set_contents(path.c_str(), data, static_cast<gssize>(size), nullptr)) {
      Log(fmt::format("icons: cannot write {}", path));
    }
    g_bytes_unref(b);
  }
  return dir.get();
}

std::string userDir(const char* base, const char* leaf) {
  return (fs::path(base) / "QuorValith" / leaf).string();
}

// The browser opens the address; xdg-open gets it as its one argument, no shell between.
qv::Status openURL(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* err = nullptr;
  // Success means only that xdg-open started. What it does with the address afterwards is not
  // reported back.
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &err)) {
    // The message is copied before the error that owns it is freed.
    std::string why = err != nullptr ? err->message : "xdg-open did not start";
    if (err != nullptr) g_error_free(err);
    return Fail(why);
  }
  return {};
}

std::string runningExe() {
  std::error_code ec;
  // The link names the running program's file however it was launched, which argv[0] does not
  // promise. On failure the path is empty.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : exe.string();
}

}  // namespace

// Only the application object is made here. Window and tray wait for "startup", which GApplication
// emits in the first running copy; a second launch with the same ID merely activates that one.
Shell::Shell(desktop::DesktopService& svc, Options opts) : svc_(svc), opts_(std::move(opts)) {
  app_ = gtk_application_new(opts_.appID.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(onShutdown), this);
}

Shell::~Shell() {
  // Tray and page go before the window the page was built on. Both pointers below may be null
  // already: window_ after its destroy signal, app_ after ReleaseApp.
  tray_.reset();
  page_.reset();
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  if (app_ != nullptr) g_object_unref(app_);
}

// The caller takes over the reference, and the destructor, finding null, does not drop it a second
// time.
GtkApplication* Shell::ReleaseApp() { return std::exchange(app_, nullptr); }

int Shell::Run(const char* argv0) {
  // Only the program's name: GApplication refuses options it does not know, such as --hidden.
  char* argv[] = {const_cast<char*>(argv0), nullptr};
  return g_application_run(G_APPLICATION(app_), 1, argv);
}

// Builds the window but shows only the page inside it; onStartup or showMain shows the window
// itself.
void Shell::createWindow() {
  GtkWidget* w = gtk_application_window_new(app_);
  window_ = GTK_WINDOW(w);
  gtk_widget_set_name(w, "main");
  gtk_window_set_title(window_, "QuorValith");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, kWidth, kHeight);
  // The size request makes the default size the smallest one too.
  gtk_widget_set_size_request(w, kWidth, kHeight);
  GtkCssProvider* css = gtk_css_provider_new();
  // The selector matches the widget name "main" set above, so the two must change together.
  gtk_css_provider_load_from_data(css, "window#main { background-color: rgb(7, 9, 12); }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider.
  g_object_unref(css);
  // onDelete decides whether a close hides the window or ends the app; onWindowGone clears window_
  // once the widget is really destroyed.
  g_signal_connect(w, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(onWindowGone), this);
  page_ = std::make_unique<Page>(window_, svc_, opts_.page, [this] { requestClose(); });
  gtk_container_add(GTK_CONTAINER(w), page_->Widget());
  gtk_widget_show(page_->Widget());
}

void Shell::onStartup(GApplication* app, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // The app stays when its window closes: it lives in the tray.
  g_application_hold(app);
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_resource((std::string(kIconRoot) + "quorvalith.png").c_str(), nullptr);
  if (icon != nullptr) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  s->createWindow();
  // The tray follows the window, which its callback shows, and the service starts after both,
  // since its hooks lead to them.
  s->tray_ = std::make_unique<TrayUI>(
      s->opts_.appID, s->svc_, [s] { s->showMain(); }, [s] { s->quit(); },
      [s](const Error& e) { s->reportError(e); }, s->opts_.iconDir);
  s->tray_->start();
  s->svc_.ServiceStartup(s->appCtx_.Get());
  // A session that ends, or an interrupt, quits as the tray's "Quit app" does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, quitOnSignal, s);
  if (!s->opts_.hidden) gtk_widget_show(GTK_WIDGET(s->window_));
  InstallTestHooks(*s);
}

void Shell::onActivate(GApplication*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // The first activation is the start itself, which --hidden keeps in the tray; every later
  // one is a second launch.
  const bool first = !s->activated_;
  s->activated_ = true;
  if (first && s->opts_.hidden) return;
  s->showMain();
}

void Shell::onShutdown(GApplication*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Set first, so that a folder request still on its way is answered with an empty path and opens
  // no dialog. The context is cancelled before the service is shut down, and the widgets go after
  // that.
  s->quitting_ = true;
  s->appCtx_.Cancel();
  s->svc_.ServiceShutdown();
  // Destroying the dialog answers a caller still waiting in chooseFolder.
  if (s->dialog_ != nullptr) gtk_widget_destroy(s->dialog_);
  if (s->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(s->window_));
  if (s->tray_) s->tray_->Shutdown();
  if (s->page_) s->page_->Shutdown();
}

gboolean Shell::onDelete(GtkWidget* w, GdkEvent*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // FALSE lets GTK destroy the window; TRUE, as returned below, keeps it alive.
  if (s->quitting_) return FALSE;
  // Without a tray a hidden window would leave no icon to bring it back, so closing ends the app.
  if (s->noTray_) {
    s->quitting_ = true;
    // Not from inside the hook: the quit runs from the loop's next turn.
    g_idle_add(quitLater, s);
    return TRUE;
  }
  gtk_widget_hide(w);
  return TRUE;
}

gboolean Shell::quitOnSignal(gpointer self) {
  static_cast<Shell*>(self)->quit();
  // Keeps the source, so a second signal is caught here as well and does not fall back to its
  // default action.
  return G_SOURCE_CONTINUE;
}

gboolean Shell::quitLater(gpointer self) {
  static_cast<Shell*>(self)->quit();
  return G_SOURCE_REMOVE;
}

void Shell::requestClose() {
  // Raises "delete-event", so a close asked for by the page gets the same decision in onDelete as
  // one from the window manager.
  if (window_ != nullptr) gtk_window_close(window_);
}

void Shell::showMain() {
  OnMain([this] {
    // Checked when the work runs, not when it is asked for, because the window may be gone by
    // then.
    if (window_ == nullptr) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  });
}

void Shell::quit() {
  // Set before the work is handed over, so that a picker or a close handled in the meantime
  // already sees it.
  quitting_ = true;
  OnMain([this] {
    if (dialog_ != nullptr) gtk_widget_destroy(dialog_);
    // Closed at once, not hidden: quitting lets the close through.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    // Ends the loop in spite of the hold taken in onStartup; GApplication then emits "shutdown",
    // which runs onShutdown.
    g_application_quit(G_APPLICATION(app_));
  });
}

void Shell::reportError(const Error& e) {
  // The exchange lets the notice through once, however often the tray's failure is reported.
  if (desktop::TrayFailed(e) && !noTray_.exchange(true)) {
    Log("no tray available; closing the window will quit the app");
  }
  Log(fmt::format("error: {}", e));
}

void Shell::emit(std::string_view event, const Json& data) {
  // Without a page the event is dropped, not kept for later.
  if (page_) page_->Emit(event, data);
}

void Shell::updateTray(const desktop::State& s) {
  if (tray_) tray_->update(s);
}

namespace {

// The folder picker's answer, given once: the folder, or empty for cancel, a close or a quit.
struct folderAnswer {
  std::promise<std::string> p;
  bool set = false;
  void give(std::string v) {
    // A choice is followed by the dialog's destruction, so give is called twice. The first answer
    // counts; a second set_value would throw.
    if (set) return;
    set = true;
    p.set_value(std::move(v));
  }
};
using heldAnswer = std::shared_ptr<folderAnswer>;

void onFolderResponse(GtkDialog* d, gint response, gpointer data) {
  std::string folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The chooser returns an allocated name, or null when the choice has no local path, which
    // leaves the answer empty as for a cancel.
    std::unique_ptr<char, GFreeDeleter> f(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
    if (f) folder = f.get();
  }
  (*static_cast<heldAnswer*>(data))->give(folder);
  // Runs onFolderDestroy, whose empty answer comes too late to replace the one just given.
  gtk_widget_destroy(GTK_WIDGET(d));
}

void onFolderDestroy(GtkWidget*, gpointer data) { (*static_cast<heldAnswer*>(data))->give(""); }

// GLib calls this when a handler's closure is freed. Each connection owns one heap copy of the
// shared pointer, so the answer lives as long as a handler may still use it.
void dropAnswer(gpointer data, GClosure*) { delete static_cast<heldAnswer*>(data); }

}  // namespace

// Blocks until the dialog is answered or destroyed. It must not be called on the main loop's
// thread, which has to keep serving the dialog while this waits.
std::string Shell::chooseFolder() {
  auto a = std::make_shared<folderAnswer>();
  auto f = a->p.get_future();
  OnMain([this, a] {
    // One picker at a time: a second request, or one made while quitting, gets the empty answer at
    // once.
    if (quitting_ || dialog_ != nullptr) {
      a->give("");
      return;
    }
    GtkWidget* d = gtk_file_chooser_dialog_new(
        "Choose a folder to watch", window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), FALSE);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    // Quitting destroys the window and the dialog with it, which again ends the wait.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
    dialog_ = d;
    // Each handler gets its own copy, since dropAnswer deletes one for each connection.
    g_signal_connect_data(d, "response", G_CALLBACK(onFolderResponse), new heldAnswer(a),
                          dropAnswer, GConnectFlags(0));
    g_signal_connect_data(d, "destroy", G_CALLBACK(onFolderDestroy), new heldAnswer(a), dropAnswer,
                          GConnectFlags(0));
    g_signal_connect(d, "destroy", G_CALLBACK(onDialogGone), this);
    gtk_widget_show(d);
  });
  return f.get();
}

void Shell::onDialogGone(GtkWidget*, gpointer self) {
  static_cast<Shell*>(self)->dialog_ = nullptr;
}

void Shell::onWindowGone(GtkWidget*, gpointer self) {
  static_cast<Shell*>(self)->window_ = nullptr;
}

namespace {

// Start at login, the settings file and where the app runs from.
void wireSystem(desktop::ServiceHooks& h, const std::string& appID) {
  // Read once, here; the autostart path, in contrast, is worked out anew at each call, and its
  // error is passed on.
  const std::string exe = runningExe();
  auto entry = [appID]() { return desktop::AutostartPath(appID); };
  h.openURL = openURL;
  h.enableAutostart = [entry, exe]() -> qv::Status {
    auto p = entry();
    if (!p) return Fail(p.error());
    return desktop::EnableAutostart(*p, exe);
  };
  h.disableAutostart = [entry]() -> qv::Status {
    auto p = entry();
    if (!p) return Fail(p.error());
    return desktop::DisableAutostart(*p);
  };
  h.autostartEnabled = [entry]() -> Result<bool> {
    auto p = entry();
    if (!p) return Fail(p.error());
    return desktop::AutostartEnabled(*p);
  };
  h.appLocation = [] { return desktop::RunningLocation(); };
  h.appConfigPath = [] { return desktop::AppConfigPath(); };
  // Captures a copy of the hooks as they stand here, so the three it uses must be set above this
  // line. Changes made to h later do not reach it.
  h.firstRun = [h] {
    desktop::firstRun(h.appLocation(), h.appConfigPath(), h.enableAutostart, Log);
  };
}

// The window's side of the service: showing, quitting, events, the tray, the folder picker.
void wireShell(desktop::ServiceHooks& h, Shell& shell) {
  // These hooks hold the shell by reference and must not run after it is destroyed. RunApp shuts
  // the service down while the shell still exists.
  h.showMain = [&shell] { shell.showMain(); };
  h.quit = [&shell] { shell.quit(); };
  h.beforeRestart = [&shell] { shell.beforeRestart(); };
  h.onState = [&shell](const desktop::State& s) { shell.updateTray(s); };
  h.emit = [&shell](std::string_view e, const Json& d) { shell.emit(e, d); };
  h.chooseFolder = [&shell] { return shell.chooseFolder(); };
}

// The console program the app carries: written beside the app at the start, and run to turn
// protection on, to take over a running guard and to refresh it after an app update.
struct Lifecycle {
  desktop::Adopter adopter;
  // Null when the path of the settings file cannot be found.
  std::unique_ptr<desktop::GuardRefresher> refresher;
};

void wireLifecycle(desktop::ServiceHooks& h, Lifecycle& lc, desktop::Controller& ctrl,
                   const std::string& version) {
  // One routine serves three uses: turning protection on, adopting a guard and refreshing it. If
  // the setup cannot be had, TurnOn is not tried.
  auto install = [version](const Context& ctx) -> qv::Status {
    auto setup = desktop::BundledSetup(version, Log);
    if (!setup) return Fail(setup.error());
    return setup->TurnOn(ctx);
  };
  auto bundled = [version](const Context& ctx) {
    return desktop::BundledVersion(ctx, version, Log);
  };
  auto setLastError = [&ctrl](const std::string& text) { ctrl.SetLastError(text); };
  h.ensureCLI = [version] { return desktop::ensureBundledCLI(version, Log); };
  h.turnOn = install;
  lc.adopter.Version = version;
  lc.adopter.Adopt = install;
  lc.adopter.Bundled = bundled;
  lc.adopter.OnFail = desktop::AdoptFailHandler(Log, setLastError);
  h.considerAdopt = [&lc](const Context& ctx, const desktop::State& s) {
    lc.adopter.Consider(ctx, s);
  };
  auto cfg = desktop::AppConfigPath();
  // Without a settings path the refresher and its hook stay unset, while everything wired above
  // keeps working.
  if (!cfg) {
    Log(fmt::format("app config: {}", cfg.error()));
    return;
  }
  lc.refresher = std::make_unique<desktop::GuardRefresher>();
  // Refers to the object on the heap, so the lambdas that capture r need lc.refresher to stay in
  // place.
  auto& r = *lc.refresher;
  r.Version = version;
  r.ConfigPath = *cfg;
  r.Bundled = bundled;
  r.Adopt = install;
  // Each side learns through Busy whether the other is running; the matching link is set on the
  // adopter below.
  r.Busy = [&lc] { return lc.adopter.Running(); };
  r.OnFail = desktop::RefreshFailHandler(Log, setLastError);
  lc.adopter.Busy = [&r] { return r.Running(); };
  h.considerRefresh = [&r](const Context& ctx, const desktop::State& s) { r.Consider(ctx, s); };
}

Shell::Options shellOptions(const desktop::CommandLine& cmd, const std::string& version,
                            const std::string& appID, const std::string& os,
                            const std::string& iconDir, const desktop::EnvLookup& env) {
  Shell::Options o;
  o.appID = appID;
  o.version = version;
  o.hidden = cmd.Hidden;
  o.iconDir = iconDir;
  // Filled by position. The fourth value is inverted: it is true unless kSwitchNoSandbox is on.
  o.page = {version,
            os,
            desktop::SwitchOn(env, std::string(desktop::kSwitchDebug)),
            !desktop::SwitchOn(env, std::string(desktop::kSwitchNoSandbox)),
            userDir(g_get_user_data_dir(), "webview"),
            userDir(g_get_user_cache_dir(), "webview")};
  return o;
}

}  // namespace

int RunApp(const char* argv0, const desktop::CommandLine& cmd,
           const std::vector<std::string>& args) {
  const std::string version = QV_DESKTOP_VERSION;
  const desktop::EnvLookup env = desktop::ProcessEnv();
  const platform::Info info = platform::New();
  const std::string dataDir = info.DataDir();
  const std::string appID = desktop::AppID(version);
  g_set_application_name("QuorValith");

  // The guard's client, the notifier and the controller; the service over them.
  localapi::Client client(dataDir);
  desktop::ClientAPI controllerAPI(client);
  desktop::ClientGuardAPI guardAPI(client);
  const std::string iconDir = writeIcons();
  auto notifications =
      std::make_shared<LibnotifyService>(iconDir.empty() ? "" : iconDir + "/quorvalith.png");
  // The notifier's callbacks need the service and the shell, which are built after it. They go
  // through these two pointers, so no callback may run before both are set.
  desktop::DesktopService* svcp = nullptr;
  Shell* shellp = nullptr;
  desktop::ToolkitNotifier notifier(
      notifications,
      {[&](const std::string& id, const std::string& answer) { return svcp->Decide(id, answer); },
       [&] { shellp->showMain(); }, [&](const std::string& page) { svcp->navigate(page); },
       [&](const std::string& text) { svcp->toast(text); }},
      Log);
  desktop::Controller ctrl(controllerAPI, notifier);
  Lifecycle lifecycle;
  desktop::DesktopService svc(guardAPI, ctrl, desktop::NewGuardProbe(dataDir), version, Log);
  svcp = &svc;
  svc.debug = desktop::SwitchOn(env, std::string(desktop::kSwitchDebug));
  svc.windowStyle =
      desktop::SwitchOn(env, std::string(desktop::kSwitchSquare)) ? "square" : "native";
  // The hooks hold this function's locals by reference, which works because Run returns only when
  // the loop has ended.
  svc.hooks.startNotifier = [&](const Context& ctx) { notifier.start(ctx); };
  svc.hooks.stopNotifier = [&] { notifier.stop(); };
  wireSystem(svc.hooks, appID);
  wireLifecycle(svc.hooks, lifecycle, ctrl, version);

  // The application, its window and tray; the updater of a build that updates itself.
  Shell shell(svc, shellOptions(cmd, version, appID, info.OS, iconDir, env));
  shellp = &shell;
  wireShell(svc.hooks, shell);
  auto appUpdater = desktop::NewAppUpdater(version, args, [&shell] { shell.quit(); });
  // Without an updater svc.updater is left as it was, and the restart step further down is
  // skipped.
  if (appUpdater) svc.updater = std::make_unique<desktop::AppUpdaterService>(*appUpdater);

  const int status = shell.Run(argv0);
  // onShutdown has already called this after a normal run; here it also covers a run that never
  // reached startup, such as a second launch. ServiceShutdown must therefore bear a second call.
  svc.ServiceShutdown();
  // Replies and events queued for the loop after it ended.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Done before the restart below, because a successful exec never comes back to clean up.
  if (!iconDir.empty()) {
    std::error_code ec;
    fs::remove_all(iconDir, ec);
  }
  if (appUpdater) {
    if (auto restart = appUpdater->TakeRestart()) {
      // The new program takes over this process and, with the name let go, becomes the one
      // running copy.
      desktop::ReleaseApplication(G_APPLICATION(shell.ReleaseApp()));
      // Returns only when the new program could not take over, so what follows is the failure path
      // and the exit status is 1.
      auto s = desktop::ExecRestart(*restart);
      Log(fmt::format("update restart: {}",
                      s ? Error("the new program did not start") : s.error()));
      return 1;
    }
  }
  if (status != 0) {
    Log(fmt::format("application: exit status {}", status));
    return 1;
  }
  return 0;
}

}  // namespace qv::desktopapp
