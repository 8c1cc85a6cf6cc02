// Boot and vendor_boot image unpacking: header of every version, page and part layout,
// vendor ramdisk tables, MediaTek headers, AVB footer, ramdisk decompression and cpio
// extraction into a scratch folder.
#include "formats/bootimg/bootimg.h"
#include "formats/io/error.h"
#include "fuzz_util.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image = fuzzutil::writeInput("boot.img", data, size);
  std::string out = fuzzutil::boxedOutDir();
  try {
    bootimg::unpack(image, out, [](const std::string&) {});
  } catch (const FormatError&) {
  }
  fuzzutil::checkBoxed();
  return 0;
}
