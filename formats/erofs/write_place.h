#pragma once
// Where the inodes go in a new EROFS image's metadata area. An inode with its inline part
// (tail, index) must not cross a block, so inline tails leave room at the ends of blocks;
// the inodes are placed largest first, each into the block whose room fits it most tightly,
// and small inodes fill what the large ones leave.
#include <cstdint>
#include <vector>

namespace brelvane::erofs {

// Blocks from the image's start up to and with the root inode of ROOTBYTES, which comes
// right after START (what precedes the inodes) so that its node number stays small.
uint64_t frontBlocks(uint64_t start, uint64_t rootBytes, uint32_t blockSize);

// BYTES: each inode's bytes (a multiple of 32; more than a block only for a long index,
// which then starts a block of its own). The first inode (the root) comes first, at START.
// Fills OFFSETS and returns the end of the area. The blocks from frontBlocks() on are
// numbered as if the area went on there; the caller may move them elsewhere together.
uint64_t placeInodes(const std::vector<uint64_t>& bytes, uint64_t start, uint32_t blockSize,
                     std::vector<uint64_t>& offsets);

}  // namespace brelvane::erofs
