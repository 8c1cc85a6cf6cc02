#pragma once
// The shape of a new ext4 file system: every structural limit ext4 sets (kept here and
// nowhere else), the parameters taken from the source image or chosen as mke2fs would for
// the size, and the block layout of the groups for a given block count.
#include <cstdint>
#include <string>
#include <vector>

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

// Block layout: superblock (+ descriptors) in groups 0, 1 and powers of 3, 5, 7; then the
// group's block bitmap, inode bitmap and inode table; then data.
struct Geo {
  uint32_t B = 0, logB = 0, fdb = 0, bpg = 0, groups = 0, ipg = 0, isz = 0, itb = 0, descSize = 32,
           gdtBlocks = 0;
  uint64_t blocks = 0;

  bool hasSuper(uint32_t g) const;
  uint64_t start(uint32_t g) const { return fdb + uint64_t(g) * bpg; }
  uint64_t end(uint32_t g) const { return start(g) + bpg < blocks ? start(g) + bpg : blocks; }
  uint64_t blockBitmap(uint32_t g) const { return start(g) + (hasSuper(g) ? 1 + gdtBlocks : 0); }
  uint64_t inodeBitmap(uint32_t g) const { return blockBitmap(g) + 1; }
  uint64_t inodeTable(uint32_t g) const { return blockBitmap(g) + 2; }
  uint64_t dataStart(uint32_t g) const { return inodeTable(g) + itb; }
  uint64_t inodes() const { return uint64_t(ipg) * groups; }
};

// Lays out `blocks` blocks of `shape` holding at least `inodesNeeded` inodes. A last group
// too small for its own metadata is left out, as mke2fs does. False, with the reason, when
// no valid file system of that size exists.
bool makeGeo(uint64_t blocks, const FsShape& shape, uint64_t inodesNeeded, Geo& g, std::string& why);

}  // namespace brelvane::ext4
