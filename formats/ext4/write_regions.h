#pragma once
// The new image as regions in ascending block order, each filled from one place: group
// metadata, bytes made in memory, a file's data, or zeros. Settles every inode's i_block
// (extent roots, short symlinks, device numbers) on the way.
#include <cstdint>
#include <vector>

#include "formats/ext4/write_plan.h"

namespace brelvane::ext4 {

enum class RegionKind : uint8_t { Group, Mem, File, Zero };

struct Region {
  uint64_t start, count;
  RegionKind kind;
  uint32_t a;           // group, or inode for File
  uint64_t b;           // File: first logical block
  const uint8_t* data;  // Mem
};

struct ImageRegions {
  std::vector<Region> regions;            // ascending, not overlapping
  std::vector<std::vector<uint8_t>> mem;  // the bytes Mem regions point into
};

ImageRegions mapRegions(WritePlan& p);

}  // namespace brelvane::ext4
