#include "formats/bootimg/avb.h"

#include <cstring>

namespace brelvane::bootimg {

namespace {
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
}  // namespace

std::optional<AvbFooter> parseAvbFooter(const uint8_t* p) {
  if (std::memcmp(p, "AVBf", 4) != 0) return std::nullopt;
  AvbFooter f;
  f.major = static_cast<uint32_t>(be(p + 4, 4));
  f.minor = static_cast<uint32_t>(be(p + 8, 4));
  f.originalSize = be(p + 12, 8);
  f.vbmetaOffset = be(p + 20, 8);
  f.vbmetaSize = be(p + 28, 8);
  return f;
}

std::string describeAvb(const AvbFooter& f) {
  return "AVB footer " + std::to_string(f.major) + "." + std::to_string(f.minor) + ": signed image of " +
         std::to_string(f.originalSize) + " bytes, vbmeta " + std::to_string(f.vbmetaSize) + " bytes at offset " +
         std::to_string(f.vbmetaOffset);
}

}  // namespace brelvane::bootimg
