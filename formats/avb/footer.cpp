#include "formats/avb/footer.h"

#include <cstring>

#include "formats/io/error.h"

namespace brelvane::avb {

std::optional<Footer> parseFooter(const uint8_t* p) {
  const auto raw = loadAs<RawFooter>(p);
  if (std::memcmp(raw.magic, "AVBf", 4) != 0) return std::nullopt;
  return Footer{raw.major, raw.minor, raw.originalSize, raw.vbmetaOffset, raw.vbmetaSize};
}

void checkFooter(const std::string& name, const Footer& f, uint64_t imageSize) {
  if (f.major != 1)
    fail(name, "AVB footer version " + std::to_string(f.major) + "." + std::to_string(f.minor) +
                   " (only version 1 is known)");
  uint64_t end = 0;
  if (imageSize < kFooterSize || addOverflows(f.vbmetaOffset, f.vbmetaSize, end) ||
      end > imageSize - kFooterSize)
    fail(name, "AVB footer places its vbmeta (" + std::to_string(f.vbmetaSize) + " bytes at offset " +
                   std::to_string(f.vbmetaOffset) + ") past the end of the image before the footer");
  if (f.originalSize > f.vbmetaOffset)
    fail(name, "AVB footer's image size " + std::to_string(f.originalSize) +
                   " runs into its vbmeta at offset " + std::to_string(f.vbmetaOffset));
}

std::string encodeFooter(const Footer& f) {
  RawFooter raw{};
  std::memcpy(raw.magic, "AVBf", 4);
  raw.major = f.major;
  raw.minor = f.minor;
  raw.originalSize = f.originalSize;
  raw.vbmetaOffset = f.vbmetaOffset;
  raw.vbmetaSize = f.vbmetaSize;
  return std::string(reinterpret_cast<const char*>(&raw), sizeof raw);
}

std::string describeFooter(const Footer& f) {
  return "AVB footer " + std::to_string(f.major) + "." + std::to_string(f.minor) + ": image data of " +
         std::to_string(f.originalSize) + " bytes, vbmeta " + std::to_string(f.vbmetaSize) +
         " bytes at offset " + std::to_string(f.vbmetaOffset);
}

}  // namespace brelvane::avb
