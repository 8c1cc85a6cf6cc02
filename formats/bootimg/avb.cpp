/*
 * Turns the last 64 bytes of an image into an AvbFooter, or into nothing when the magic differs,
 * and formats such a footer as one line of text.
 */
#include "formats/bootimg/avb.h"

#include <cstring>

namespace brelvane::bootimg {

std::optional<AvbFooter> parseAvbFooter(const uint8_t* p) {
  // No length is passed, so the caller must supply 64 readable bytes.
  const auto raw = loadAs<RawAvbFooter>(p);
  if (std::memcmp(raw.magic, "AVBf", 4) != 0) return std::nullopt;
  return AvbFooter{raw.major, raw.minor, raw.originalSize, raw.vbmetaOffset, raw.vbmetaSize};
}

std::string describeAvb(const AvbFooter& f) {
  return "AVB footer " + std::to_string(f.major) + "." + std::to_string(f.minor) + ": signed image of " +
         std::to_string(f.originalSize) + " bytes, vbmeta " + std::to_string(f.vbmetaSize) +
         " bytes at offset " + std::to_string(f.vbmetaOffset);
}

}  // namespace brelvane::bootimg
