// AVB vbmeta reading: a vbmeta image or an image with an AVB footer (header, block sizes,
// every offset and descriptor length, the descriptors' own lengths, the signature check).
#include <cstdlib>

#include "formats/avb/image.h"
#include "formats/avb/vbmeta.h"
#include "formats/io/error.h"
#include "formats/io/file.h"

using namespace brelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource src("vbmeta.img", data, size);
  try {
    const avb::Located at = avb::readVbmeta(src);
    avb::describeVbmeta(at.vbmeta);
    // What was read is written again (the authentication block kept) and reads back the same.
    const avb::Vbmeta again = avb::parseVbmeta("again", avb::encodeKeepingAuth(at.vbmeta));
    if (again.descriptors != at.vbmeta.descriptors || again.publicKey != at.vbmeta.publicKey ||
        again.auth != at.vbmeta.auth)
      __builtin_trap();
  } catch (const FormatError&) {
  }
  return 0;
}
