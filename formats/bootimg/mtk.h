#pragma once
// The 512-byte MediaTek header some images put in front of the kernel or the ramdisk.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/io/le.h"

namespace brelvane::bootimg {

constexpr uint32_t kMtkMagic = 0x58881688;
constexpr size_t kMtkHeaderSize = 512;

// Its leading fields; the rest (the part's name, padding) is kept as read.
struct RawMtkHeader {
  le32 magic;
  le32 payloadSize;
};

bool hasMtkHeader(const uint8_t* data, size_t size);
uint32_t mtkPayloadSize(const uint8_t* header);
// `header` with its payload size field set to `size`.
std::string mtkWithSize(std::string header, uint32_t size);

}  // namespace brelvane::bootimg
