#pragma once
// The geometry a superblock describes, validated, and where its groups keep their metadata.
#include <cstdint>
#include <string>

#include "formats/ext4/layout.h"

namespace brelvane::ext4 {

// The shape of a file system, in the kernel's terms: what a reader takes from a superblock
// (validated: fromSuperblock() throws FormatError naming `file` when a field is out of
// range) and what the writer lays out (makeGeo()).
struct Geometry {
  uint32_t blockSize = 0;
  uint32_t logBlockSize = 0;  // log2 of blockSize (not the superblock's s_log_block_size)
  uint64_t blockCount = 0;
  uint32_t firstDataBlock = 0;
  uint32_t blocksPerGroup = 0;
  uint32_t inodesPerGroup = 0;
  uint32_t inodeCount = 0;
  uint32_t inodeSize = 0;
  uint32_t firstIno = 0;
  uint32_t groupCount = 0;
  uint32_t descSize = 0;
  uint32_t descPerBlock = 0;
  uint32_t gdbCount = 0;     // blocks of the group descriptor table
  uint32_t itbPerGroup = 0;  // blocks of each group's inode table
  uint32_t compat = 0, incompat = 0, roCompat = 0;
  uint32_t firstMetaBg = 0;
  uint32_t backupBgs[2] = {};  // sparse_super2's two backup groups
  bool has64bit() const { return incompat & INCOMPAT_64BIT; }
  bool metadataCsum() const { return roCompat & RO_COMPAT_METADATA_CSUM; }
  // Whether the group carries a superblock (and descriptor) copy: group 0 always; with
  // sparse_super2 the two backup groups; with sparse_super groups 1 and the powers of 3, 5
  // and 7; without either, every group.
  bool hasSuperblock(uint32_t group) const;
  uint64_t groupFirstBlock(uint32_t group) const { return firstDataBlock + uint64_t(group) * blocksPerGroup; }
  uint64_t groupEnd(uint32_t group) const {  // one past the group's last block
    return groupFirstBlock(group) + blocksPerGroup < blockCount ? groupFirstBlock(group) + blocksPerGroup
                                                                : blockCount;
  }
  static Geometry fromSuperblock(const Superblock& sb, const std::string& file);
};

uint64_t blocksCount(const Superblock& sb);
bool isPowerOfTwo(uint64_t n);
// Block holding descriptor block `i` of the table (handles meta_bg).
uint64_t descriptorBlock(const Geometry& g, uint32_t i);

}  // namespace brelvane::ext4
