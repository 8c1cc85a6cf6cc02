#pragma once
// Extent trees of a new ext4 image: a file's runs as extents, the number of tree blocks
// they need, and the tree itself (its root in i_block, deeper levels in blocks).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/ext4/layout.h"
#include "formats/ext4/write_plan.h"

namespace brelvane::ext4 {

std::vector<Extent> extentsOf(const std::vector<Run>& runs);

// Tree blocks `n` extents need with `blockSize`-byte blocks (0 when they fit in the inode).
uint32_t treeBlocksFor(uint32_t blockSize, size_t n);

struct TreeBlock {
  uint64_t nr;
  std::vector<uint8_t> bytes;
};

// Writes the tree's root into `r`'s i_block (inode `ino` of `p`, its tree blocks allocated)
// and returns the blocks below it.
std::vector<TreeBlock> buildExtentTree(const WritePlan& p, uint32_t ino, InodeRec& r);

}  // namespace brelvane::ext4
