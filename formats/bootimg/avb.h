#pragma once
// The AVB footer in the last 64 bytes of a signed partition image.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "formats/io/le.h"

namespace brelvane::bootimg {

// On disk, big-endian.
struct RawAvbFooter {
  char magic[4];  // "AVBf"
  be32 major;
  be32 minor;
  be64 originalSize;
  be64 vbmetaOffset;
  be64 vbmetaSize;
  uint8_t reserved[28];
};
constexpr size_t kAvbFooterSize = sizeof(RawAvbFooter);
static_assert(kAvbFooterSize == 64);

struct AvbFooter {
  uint32_t major = 0, minor = 0;
  uint64_t originalSize = 0, vbmetaOffset = 0, vbmetaSize = 0;
};

// Parses the footer from the last 64 bytes of an image, when they start with "AVBf".
std::optional<AvbFooter> parseAvbFooter(const uint8_t* last64);
std::string describeAvb(const AvbFooter& f);

}  // namespace brelvane::bootimg
