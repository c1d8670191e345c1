#include <fmt/format.h>

#include <cstdlib>

#include "app.h"
#include "mainloop.h"

namespace qv::desktopapp {

#ifdef QV_DESKTOP_TEST_HOOKS

namespace {

constexpr const char* kVisibleText = "return document.body ? document.body.innerText : '';";

// Writes what the page shows as text to a file, whole (a reader never sees half of it).
void writeVisibleText(Shell& shell, const std::string& file) {
  if (shell.page() == nullptr) return;
  shell.page()->Evaluate(kVisibleText, [file](std::optional<std::string> json) {
    if (!json) return;
    auto text = ParseJson(*json);
    if (!text || !text->is_string()) return;
    const std::string& s = text->get_ref<const std::string&>();
    g_file_set_contents(file.c_str(), s.data(), static_cast<gssize>(s.size()), nullptr);
  });
}

void onClose(GSimpleAction*, GVariant*, gpointer self) {
  static_cast<Shell*>(self)->requestClose();
}

void onEval(GSimpleAction*, GVariant* arg, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (s->page() == nullptr) return;
  s->page()->Evaluate(g_variant_get_string(arg, nullptr), [](std::optional<std::string> v) {
    Log(fmt::format("test eval: {}", v ? *v : "failed"));
  });
}

}  // namespace

void InstallTestHooks(Shell& shell) {
  // QUORVALITH_DESKTOP_TEST_TEXT=<file>: the page's visible text, every second.
  if (const char* file = std::getenv("QUORVALITH_DESKTOP_TEST_TEXT");
      file != nullptr && *file != '\0') {
    struct ctx {
      Shell* shell;
      std::string file;
    };
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 1,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<ctx*>(data);
          writeVisibleText(*c->shell, c->file);
          return G_SOURCE_CONTINUE;
        },
        new ctx{&shell, file}, [](gpointer data) { delete static_cast<ctx*>(data); });
  }
  // Actions a test activates over the session bus (org.gtk.Actions on the app's path):
  // "test-close" closes the window through its closing hook (without a window manager
  // nothing else asks it to), "test-eval" runs a function body in the page (it may await) and
  // logs what it returns.
  GSimpleAction* close = g_simple_action_new("test-close", nullptr);
  g_signal_connect(close, "activate", G_CALLBACK(onClose), &shell);
  g_action_map_add_action(G_ACTION_MAP(shell.App()), G_ACTION(close));
  g_object_unref(close);
  GSimpleAction* eval = g_simple_action_new("test-eval", G_VARIANT_TYPE_STRING);
  g_signal_connect(eval, "activate", G_CALLBACK(onEval), &shell);
  g_action_map_add_action(G_ACTION_MAP(shell.App()), G_ACTION(eval));
  g_object_unref(eval);
}

#else

void InstallTestHooks(Shell&) {}

#endif

}  // namespace qv::desktopapp
