#pragma once
// Where an inode's data lies: extent trees of any depth and classic block maps
// (direct, indirect, double, triple), as runs of contiguous blocks.
#include <cstdint>
#include <functional>
#include <vector>

#include "formats/ext4/read_fs.h"

namespace brelvane::ext4 {

struct Run {
  uint64_t logical = 0;   // first block in the file
  uint64_t physical = 0;  // first block in the file system
  uint64_t count = 0;
  bool unwritten = false;  // allocated but reads as zeros
};

// Calls `emit` for each mapped run below `fileBlocks`, in logical order, with adjacent runs
// merged. Unmapped ranges are holes. Throws FormatError (naming the inode) for a damaged
// map: blocks outside the file system, a tree that is too deep, loops or is out of order.
void mapInode(const Reader& fs, const InodeInfo& inode, uint64_t fileBlocks,
              const std::function<void(const Run&)>& emit);

// The bytes an inline-data inode holds (i_block, then its system.data value), at most its
// size; the rest of the file reads as zeros.
std::vector<uint8_t> inlineBytes(const Reader& fs, const InodeInfo& inode);

// Whole content of an inode that must be small (directory blocks are read separately):
// symlink targets, xattr values in their own inode. Inline data included.
std::vector<uint8_t> readContent(const Reader& fs, const InodeInfo& inode, uint64_t limit);

// A symlink's target (fast, slow or inline); of an encrypted symlink, the stored bytes.
std::string readSymlink(const Reader& fs, const InodeInfo& inode);

}  // namespace brelvane::ext4
