#include <string>
#include <vector>

#include "app.h"

int main(int argc, char** argv) {
  // The arguments stay reachable: a secret among them is overwritten once read.
  qv::cli::SetProgramArgs(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::cli::Run(args);
}
