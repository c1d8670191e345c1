#pragma once

namespace qv::desktopapp {

// Whether an XEmbed system tray runs on the X display (never on other displays).
bool XEmbedTrayPresent();

}  // namespace qv::desktopapp
