// Xlib apart: its macros (None, Status, ...) clash with ordinary names elsewhere.
#include "xembed.h"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>

namespace qv::desktopapp {

bool XEmbedTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection =
      fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) !=
         None;
}

}  // namespace qv::desktopapp
