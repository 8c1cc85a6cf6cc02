#include "formats/bootimg/mtk.h"

namespace brelvane::bootimg {

namespace {
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
}  // namespace

bool hasMtkHeader(const uint8_t* data, size_t size) { return size >= kMtkHeaderSize && le32(data) == kMtkMagic; }

uint32_t mtkPayloadSize(const uint8_t* header) { return le32(header + 4); }

std::string mtkWithSize(std::string header, uint32_t size) {
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>(size >> (8 * i));
  return header;
}

}  // namespace brelvane::bootimg
