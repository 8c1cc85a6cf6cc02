#pragma once
// The shape of a new ext4 file system: every structural limit ext4 sets (kept here and
// nowhere else), the parameters taken from the source image or chosen as mke2fs would for
// the size, and the block layout of the groups for a given block count.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/ext4/layout_geometry.h"
#include "formats/fsmeta/metafile.h"

namespace brelvane::ext4 {

inline constexpr uint32_t kMaxLinks = 65000;           // a file's names; a folder above it counts 1
inline constexpr uint32_t kMaxBlocksPerGroup = 65528;  // free counts in a group are 16-bit
inline constexpr uint32_t kMinBlocksPerGroup = 256;
inline constexpr uint32_t kMinJournalBlocks = 1024;

// Why a value cannot be used ("" when it can).
std::string blockSizeProblem(uint64_t blockSize);
std::string inodeSizeProblem(uint64_t inodeSize, uint32_t blockSize);
std::string blocksPerGroupProblem(uint64_t blocksPerGroup, uint32_t blockSize);
std::string inodesPerGroupProblem(uint64_t inodesPerGroup, uint32_t blockSize, uint32_t inodeSize);
std::string flexBgProblem(uint64_t groupsPerFlex);
std::string journalProblem(uint64_t journalBlocks);
uint32_t maxBlocksPerGroup(uint32_t blockSize);
uint32_t maxInodesPerGroup(uint32_t blockSize, uint32_t inodeSize);

// Everything about the new file system that does not depend on its block count.
struct FsShape {
  uint32_t blockSize = 4096, blocksPerGroup = 32768, inodeSize = 256, descSize = 32, flexBgSize = 16;
  uint32_t compat = 0, incompat = 0, roCompat = 0;
  bool journal = true;
  uint32_t journalBlocks = 0;        // 0: as mke2fs would for the block count
  uint64_t exactInodesAtBlocks = 0;  // at this block count exactly `exactInodes` inodes (the source's)
  uint64_t exactInodes = 0;
  double bytesPerInode = 16384;    // otherwise one inode per this many bytes
  std::vector<std::string> notes;  // parameters the source did not record, and what was chosen
};

// The source's parameters where it recorded them and they fit, else mke2fs's choice for
// `sizeBytes`. `blockSize` 0 means the source's (else mke2fs's). Throws FormatError naming
// `metaFile` for a recorded value outside ext4's limits, or naming `folder` for a bad option.
FsShape chooseShape(const fsmeta::ImageParams& source, uint32_t blockSize, uint64_t sizeBytes, bool journal,
                    const std::string& metaFile);

uint32_t defaultJournalBlocks(uint64_t blocks);

// Where the writer puts a group's metadata: the superblock and descriptors in the groups
// that carry them, then the group's block bitmap, inode bitmap and inode table; then data.
inline uint64_t blockBitmapAt(const Geometry& g, uint32_t group) {
  return g.groupFirstBlock(group) + (g.hasSuperblock(group) ? 1 + g.gdbCount : 0);
}
inline uint64_t inodeBitmapAt(const Geometry& g, uint32_t group) { return blockBitmapAt(g, group) + 1; }
inline uint64_t inodeTableAt(const Geometry& g, uint32_t group) { return blockBitmapAt(g, group) + 2; }
inline uint64_t dataStartAt(const Geometry& g, uint32_t group) {
  return inodeTableAt(g, group) + g.itbPerGroup;
}

// Lays out `blocks` blocks of `shape` holding at least `inodesNeeded` inodes. A last group
// too small for its own metadata is left out, as mke2fs does. False, with the reason, when
// no valid file system of that size exists.
// Always sparse_super.
bool makeGeo(uint64_t blocks, const FsShape& shape, uint64_t inodesNeeded, Geometry& g, std::string& why);

}  // namespace brelvane::ext4
