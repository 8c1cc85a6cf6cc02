#pragma once
// The header's `id` for versions 0 to 2: a digest over each part followed by its size
// (32-bit little-endian); recovery DTBO from version 1, DTB from version 2.
#include <array>
#include <cstdint>

#include "formats/bootimg/part_bytes.h"

namespace brelvane::bootimg {

struct IdParts {
  const PartBytes* kernel = nullptr;
  const PartBytes* ramdisk = nullptr;
  const PartBytes* second = nullptr;
  const PartBytes* recoveryDtbo = nullptr;
  const PartBytes* dtb = nullptr;
  const PartBytes* qcdt = nullptr;  // version 0: an old Qualcomm device tree, digested when present
};

// `sha256` false: SHA-1 in the first 20 bytes, zeros after; true: SHA-256 over all 32.
std::array<uint8_t, 32> imageId(uint32_t version, const IdParts& parts, bool sha256);

}  // namespace brelvane::bootimg
