// bootimg.txt, the editable description of a boot image header: parsing, and a parsed
// description written back must read the same.
#include "formats/bootimg/description.h"
#include "formats/io/error.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bootimg::Description d;
  try {
    d = bootimg::parseDescription("bootimg.txt", text);
  } catch (const FormatError&) {
    return 0;
  }
  std::string again = bootimg::formatDescription(d);
  bootimg::Description d2 = bootimg::parseDescription("again", again);
  if (bootimg::formatDescription(d2) != again) __builtin_trap();
  return 0;
}
