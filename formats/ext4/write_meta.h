#pragma once
// Metadata blocks of a new ext4 image, made from the finished plan: superblocks, group
// descriptors, bitmaps and inodes, with their checksums.
#include <cstdint>
#include <vector>

#include "formats/ext4/layout.h"
#include "formats/ext4/write_plan.h"

namespace brelvane::ext4 {

// Inodes in use in group `g` (they are numbered without gaps).
uint32_t usedInodesIn(const WritePlan& p, uint32_t g);
// Blocks of group `g`'s inode table that hold used inodes; the rest are zeros.
uint64_t usedInodeTableBlocks(const WritePlan& p, uint32_t g);
std::vector<uint8_t> blockBitmap(const WritePlan& p, uint32_t g);
std::vector<uint8_t> inodeBitmap(const WritePlan& p, uint32_t g);
// The superblock as group `group`'s copy of it.
Superblock superblock(const WritePlan& p, uint32_t group);
// All group descriptors, gdtBlocks blocks.
std::vector<uint8_t> gdtBytes(const WritePlan& p);
// Inode `ino` into `out` (inode size bytes). Needs i_block settled (write_regions.h).
void buildInode(const WritePlan& p, uint32_t ino, uint8_t* out);

}  // namespace brelvane::ext4
