// A small GApplication that updates itself the way the app does: on its first activation it
// asks its updater to restart, and after the run it releases the application and becomes
// its own program again with the same arguments. The restarted process writes whether it
// is the primary instance. With "early" it instead starts the new copy while it still
// runs, as a restart that does not wait for the application to end would.
//
//   gio_restart_probe <out-file> <application id> [restarted|early]

#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/appupdate.h"
#include "desktop/gio_restart.h"
#include "platform/platform.h"

namespace {

struct Probe {
  GApplication* app = nullptr;
  qv::desktop::AppUpdater updater;
  std::string out;
  bool restarted = false;
  bool early = false;
  bool started = false;
};

void childEnded(GPid pid, gint, gpointer data) {
  g_spawn_close_pid(pid);
  auto* p = static_cast<Probe*>(data);
  g_application_release(p->app);
  g_application_quit(p->app);
}

void activate(GApplication* app, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  if (p->restarted) {
    std::ofstream(p->out, std::ios::app)
        << (g_application_get_is_remote(app) ? "remote " : "primary ") << getpid() << "\n";
    g_application_quit(app);
    return;
  }
  if (p->started) return;  // the new copy's start, handed over to this one
  p->started = true;
  std::ofstream(p->out, std::ios::app) << "first " << getpid() << "\n";
  if (p->early) {
    const std::string self = qv::platform::Exe();
    std::vector<char*> args;
    for (const std::string& a :
         {self, p->updater.Args[0], p->updater.Args[1], p->updater.Args[2]}) {
      args.push_back(g_strdup(a.c_str()));
    }
    args.push_back(nullptr);
    GPid pid = 0;
    if (g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                      &pid, nullptr)) {
      g_application_hold(app);
      g_child_watch_add(pid, childEnded, p);
    } else {
      g_application_quit(app);
    }
    for (char* a : args) g_free(a);
    return;
  }
  if (auto st = p->updater.Restart(); !st) {
    std::cerr << "restart: " << st.error().Text() << "\n";
    g_application_quit(app);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Probe p;
  p.out = argv[1];
  p.restarted = argc > 3 && std::string(argv[3]) == "restarted";
  p.early = argc > 3 && std::string(argv[3]) == "early";
  p.app = g_application_new(argv[2], G_APPLICATION_DEFAULT_FLAGS);
  p.updater.Target = qv::platform::Exe();
  p.updater.Args = {argv[1], argv[2], "restarted"};
  p.updater.Quit = [&p] { g_application_quit(p.app); };
  g_signal_connect(p.app, "activate", G_CALLBACK(activate), &p);
  // The toolkit sees only the program name.
  const int rc = g_application_run(p.app, 1, argv);
  if (auto req = p.updater.TakeRestart()) {
    qv::desktop::ReleaseApplication(p.app);
    auto st = qv::desktop::ExecRestart(*req);
    std::cerr << "exec: " << st.error().Text() << "\n";
    return 1;
  }
  if (p.restarted) {
    // A second copy that found the name taken handed its start over and never activated.
    std::ofstream(p.out, std::ios::app) << "ended " << rc << "\n";
  }
  g_object_unref(p.app);
  return rc;
}
