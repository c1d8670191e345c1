// The JSON, quoting and UTF-8 helpers every module shares.

#include "base/json.h"

#include <cstdint>
#include <string>

#include "base/quote.h"
#include "base/utf8.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  Quote(text);
  ShellQuote(text);
  utf8::Valid(text);
  utf8::ToValid(text);
  utf8::TrimSpace(text);
  for (size_t i = 0; i < text.size();) {
    auto r = utf8::Decode(text, i);
    utf8::IsPrint(r.r);
    utf8::IsSpace(r.r);
    i += static_cast<size_t>(r.size);
  }

  auto j = ParseJson(text);
  if (!j) return 0;
  JsonKindName(*j);
  DumpJson(*j);
  DumpJson(*j, JsonStyle{.indent = 2, .escapeHtml = true});
  return 0;
}
