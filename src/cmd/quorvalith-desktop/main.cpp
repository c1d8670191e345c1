/*
 * Parses the command line, then either prints the version and exits with 0 or hands the arguments
 * after the program's name to RunApp.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "app.h"
#include "desktop/startup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const qv::desktop::CommandLine cmd = qv::desktop::ParseCommandLine(args);
  if (cmd.PrintVersion) {
    fmt::print("{}", qv::desktop::VersionLine(QV_DESKTOP_VERSION));
    return 0;
  }
  return qv::desktopapp::RunApp(argv[0], cmd,
                                std::vector<std::string>(args.begin() + 1, args.end()));
}
