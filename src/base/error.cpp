#include "base/error.h"

#include <cstring>

namespace qv {

std::string Error::Text() const {
  if (!cause_) return msg_;
  std::string cause = cause_->Text();
  if (msg_.empty()) return cause;
  if (cause.empty()) return msg_;
  return msg_ + ": " + cause;
}

bool Error::Is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == &s) return true;
  }
  return false;
}

Error SysError(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  if (what.empty()) return Error(text);
  return Error(fmt::format("{}: {}", what, text));
}

}  // namespace qv
