// Journal lines: each line decoded as an event and written back, its time stamp parsed and
// formatted, and the whole input read as a journal file.

#include "journal/journal.h"

#include <cstdint>

#include "base/json.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (auto t = journal::ParseTime(line)) journal::FormatTime(*t);
    auto j = ParseJson(line);
    if (!j) continue;
    auto e = journal::EventFromJson(*j);
    if (!e) continue;
    DumpJson(journal::ToJson(*e));
    if (auto t = journal::ParseTime(e->TS)) journal::FormatTime(*t);
  }

  const std::string dir = fuzz::Fresh("journal");
  fuzz::Put("journal/journal.jsonl", text);
  journal::Read(dir, {});
  journal::Filter f;
  f.Kinds = {"finding"};
  f.MinSev = findings::Severity::High;
  f.Text = "node";
  journal::Read(dir, f);
  return 0;
}
