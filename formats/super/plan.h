#pragma once
// Laying partitions out again on the block device when their images changed size.
#include <cstdint>
#include <map>
#include <string>

#include "formats/super/metadata.h"

namespace brelvane::super {

struct ImageSize {
  std::string path;  // for messages
  uint64_t bytes = 0;
};

// Every partition whose image (by partition name) differs in size from what its extents
// hold gets new extents, in every slot that lists it, in the aligned free space of the
// first block device; the others keep theirs. Throws FormatError naming the image when its
// group's maximum size or the device has no room for it.
void layOut(Metadata& m, const std::map<std::string, ImageSize>& images);

}  // namespace brelvane::super
