#pragma once
// The geometry a superblock describes, validated, and where its groups keep their metadata.
#include <cstdint>
#include <string>

#include "formats/ext4/layout.h"

namespace brelvane::ext4 {

// What a reader or writer needs from a superblock, validated. fromSuperblock() throws
// FormatError naming `file` when a field is out of range.
struct Geometry {
  uint32_t blockSize = 0;
  uint32_t logBlockSize = 0;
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
  uint32_t compat = 0, incompat = 0, roCompat = 0;
  uint32_t firstMetaBg = 0;
  bool has64bit() const { return incompat & INCOMPAT_64BIT; }
  bool metadataCsum() const { return roCompat & RO_COMPAT_METADATA_CSUM; }
  static Geometry fromSuperblock(const Superblock& sb, const std::string& file);
};

uint64_t blocksCount(const Superblock& sb);
// Whether group g carries a superblock backup (sparse_super: 0, 1, powers of 3, 5, 7).
bool groupHasSuperblock(const Superblock& sb, uint32_t group);
// Block holding descriptor block `i` of the table (handles meta_bg).
uint64_t descriptorBlock(const Geometry& g, const Superblock& sb, uint32_t i);

}  // namespace brelvane::ext4
