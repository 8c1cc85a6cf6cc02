// ramdisk.meta, the metadata of an unpacked ramdisk: parsing, and what is written back
// must parse to the same text again.
#include "formats/cpio/tree.h"
#include "formats/io/error.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  cpio::Meta m;
  try {
    m = cpio::parseMeta("ramdisk.meta", text);
  } catch (const FormatError&) {
    return 0;
  }
  std::string again = cpio::formatMeta(m);
  if (cpio::formatMeta(cpio::parseMeta("again", again)) != again) __builtin_trap();
  return 0;
}
