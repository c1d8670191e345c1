// The settings file: decoding over the defaults, the file reader and the file form.

#include "config/config.h"

#include <cstdint>

#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  config::Config c;
  config::Decode(text, c);
  config::Encode(c);
  c.SweepNotes();

  const std::string dir = fuzz::Fresh("settings");
  fuzz::Put("settings/config.json", text);
  config::Read(dir);
  return 0;
}
