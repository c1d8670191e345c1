#include "localapi/errors.h"

#include <fmt/format.h>

namespace qv::localapi {

Error MakeError(const Sentinel& s) {
  if (&s == &ErrSecretFile || &s == &ErrNotThisRun) {
    return Error(s, fmt::format("{}: {}", ErrNotFound.text, s.text));
  }
  return Error(s);
}

bool IsNotFound(const Error& e) {
  return e.Is(ErrNotFound) || e.Is(ErrSecretFile) || e.Is(ErrNotThisRun);
}

}  // namespace qv::localapi
