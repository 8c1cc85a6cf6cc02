// super.txt, the editable description of a super image: parsing, and a parsed description
// written back must read the same.
#include <string>

#include "formats/io/error.h"
#include "formats/super/description.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string again;
  try {
    again = super::formatDescription(
        super::parseDescription("super.txt", std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const FormatError&) {
    return 0;
  }
  if (super::formatDescription(super::parseDescription("again", again)) != again) __builtin_trap();
  return 0;
}
