// bootimg.txt, the editable description of a boot or vendor_boot image header: parsing,
// and a parsed description written back must read the same.
#include "formats/bootimg/description.h"
#include "formats/bootimg/vendor_description.h"
#include "formats/io/error.h"

using namespace brelvane;

namespace {

// The description read from `text`, written back.
std::string roundTrip(const std::string& source, const std::string& text) {
  bootimg::KeyValues kv(source, text);
  if (bootimg::imageKind(kv) == "vendor_boot")
    return bootimg::formatVendorDescription(bootimg::parseVendorDescription(kv));
  return bootimg::formatDescription(bootimg::parseDescription(kv));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string again;
  try {
    again = roundTrip("bootimg.txt", std::string(reinterpret_cast<const char*>(data), size));
  } catch (const FormatError&) {
    return 0;
  }
  if (roundTrip("again", again) != again) __builtin_trap();
  return 0;
}
