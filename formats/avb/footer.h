#pragma once
// The AVB footer in the last 64 bytes of a partition image: where the image's own data ends
// and where its vbmeta lies.
#include <cstdint>
#include <optional>
#include <string>

#include "formats/avb/layout.h"

namespace brelvane::avb {

constexpr uint64_t kFooterSize = sizeof(RawFooter);

struct Footer {
  uint32_t major = 1, minor = 0;
  uint64_t originalSize = 0, vbmetaOffset = 0, vbmetaSize = 0;
};

// The footer in `last64` when it starts with "AVBf"; its numbers are not checked yet.
std::optional<Footer> parseFooter(const uint8_t* last64);
// Refuses (FormatError naming NAME) a footer whose ranges do not lie in an image of
// `imageSize` bytes before the footer itself, or whose version is not 1.
void checkFooter(const std::string& name, const Footer& f, uint64_t imageSize);
std::string encodeFooter(const Footer& f);
std::string describeFooter(const Footer& f);

}  // namespace brelvane::avb
