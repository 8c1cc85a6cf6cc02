/*
 * Decides the parameters of a new ext4 file system and fits them to a block count. chooseShape
 * settles what is independent of the exact count, checking recorded source values with the
 * ...Problem functions and falling back to defaults by size. makeGeo then turns such a shape into
 * a group layout, raising or capping the inode count and shrinking the block count where a last
 * group would be useless. The limit functions return an empty string for a usable value, and
 * chooseShape turns any other answer into a failure.
 */
#include "formats/ext4/write_geometry.h"

#include <algorithm>

#include "formats/ext4/layout.h"
#include "formats/io/error.h"

namespace brelvane::ext4 {

namespace {

// Features the writer can produce; others of a source image are dropped, never added.
constexpr uint32_t kCompatKept = COMPAT_HAS_JOURNAL | COMPAT_EXT_ATTR | COMPAT_DIR_INDEX;
constexpr uint32_t kIncompatKept = INCOMPAT_FILETYPE | INCOMPAT_EXTENTS | INCOMPAT_FLEX_BG | INCOMPAT_64BIT |
                                   INCOMPAT_CSUM_SEED | INCOMPAT_INLINE_DATA | INCOMPAT_ENCRYPT |
                                   INCOMPAT_EA_INODE;
constexpr uint32_t kRoKept = RO_COMPAT_SPARSE_SUPER | RO_COMPAT_LARGE_FILE | RO_COMPAT_HUGE_FILE |
                             RO_COMPAT_GDT_CSUM | RO_COMPAT_DIR_NLINK | RO_COMPAT_EXTRA_ISIZE |
                             RO_COMPAT_METADATA_CSUM | RO_COMPAT_SHARED_BLOCKS;

std::string n2s(uint64_t v) { return std::to_string(v); }

}  // namespace

// One bitmap block has 8 bits per byte, so 4096-byte blocks allow 32768 blocks per group. From
// 8192-byte blocks on the 16-bit cap is the smaller one.
uint32_t maxBlocksPerGroup(uint32_t blockSize) {
  return std::min<uint32_t>(8 * blockSize, kMaxBlocksPerGroup);
}

// With 256-byte inodes, 4096-byte blocks are limited by the bitmap to 32768, while 8192-byte
// blocks are limited by the second term to 65536 - 32 = 65504.
uint32_t maxInodesPerGroup(uint32_t blockSize, uint32_t inodeSize) {
  // One bitmap block, and a count that the 16-bit halves of a descriptor can still hold.
  return std::min<uint32_t>(8 * blockSize, 65536 - blockSize / inodeSize);
}

std::string blockSizeProblem(uint64_t b) {
  if (!isPowerOfTwo(b) || b < 1024 || b > 65536)
    return "block size " + n2s(b) + " is not a power of two from 1024 to 65536";
  return {};
}

std::string inodeSizeProblem(uint64_t isz, uint32_t b) {
  if (!isPowerOfTwo(isz) || isz < kGoodOldInodeSize || isz > b)
    return "inode size " + n2s(isz) + " is not a power of two from 128 to the block size (" + n2s(b) + ")";
  return {};
}

// The multiple of 8 makes a group's bitmap end on a whole byte, which the bitmap checksum relies
// on when it covers blocksPerGroup / 8 bytes.
std::string blocksPerGroupProblem(uint64_t bpg, uint32_t b) {
  if (bpg < kMinBlocksPerGroup || bpg > maxBlocksPerGroup(b) || bpg % 8)
    return "blocks per group " + n2s(bpg) + " is not a multiple of 8 from " + n2s(kMinBlocksPerGroup) +
           " to " + n2s(maxBlocksPerGroup(b)) + " (the most ext4 allows with " + n2s(b) + "-byte blocks)";
  return {};
}

// The lower bound is one full block of the inode table.
std::string inodesPerGroupProblem(uint64_t ipg, uint32_t b, uint32_t isz) {
  uint32_t perBlock = b / isz;
  if (ipg < perBlock || ipg > maxInodesPerGroup(b, isz))
    return "inodes per group " + n2s(ipg) + " is outside " + n2s(perBlock) + " to " +
           n2s(maxInodesPerGroup(b, isz)) + " (the range ext4 allows with " + n2s(b) + "-byte blocks and " +
           n2s(isz) + "-byte inodes)";
  return {};
}

std::string flexBgProblem(uint64_t n) {
  if (!isPowerOfTwo(n) || n > (1ull << 31))
    return "flex_bg size " + n2s(n) + " is not a power of two up to 2^31";
  return {};
}

std::string journalProblem(uint64_t blocks) {
  if (blocks < kMinJournalBlocks || blocks > (1ull << 31))
    return "journal of " + n2s(blocks) + " blocks is outside 1024 to 2^31 blocks";
  return {};
}

// The steps count blocks, not bytes: 1 GiB in 4096-byte blocks is 262144 blocks, which falls in
// the 8192-block step, a 32 MiB journal. Zero means too small for a journal.
uint32_t defaultJournalBlocks(uint64_t blocks) {
  if (blocks < 2048) return 0;
  if (blocks < 32768) return 1024;
  if (blocks < 256 * 1024) return 4096;
  if (blocks < 512 * 1024) return 8192;
  if (blocks < 4096 * 1024) return 16384;
  if (blocks < 8192 * 1024) return 32768;
  if (blocks < 16384 * 1024) return 65536;
  if (blocks < 32768 * 1024) return 131072;
  return 262144;
}

// Block size is settled first because the group size, inode size and inode density depend on it.
// Fallbacks are noted through note(), which stays silent when there is no metadata file at all,
// since nothing was then expected to be recorded.
FsShape chooseShape(const fsmeta::ImageParams& src, uint32_t blockSize, uint64_t sizeBytes, bool journal,
                    const std::string& metaFile) {
  FsShape s;
  auto check = [&](const std::string& problem) {
    if (!problem.empty()) fail(metaFile, problem);
  };
  auto note = [&](const std::string& what, const std::string& chosen) {
    if (src.present) s.notes.push_back("the metadata file does not record the " + what + "; " + chosen);
  };
  // mke2fs's size classes: floppy under 3 MiB, small under 512 MiB, big from 4 TiB, huge from 16 TiB.
  const bool small = sizeBytes < (512ull << 20);
  // The tests run in this order because the classes overlap: a 16 TiB image would also pass the 4
  // TiB test.
  const double mkRatio = sizeBytes < (3ull << 20)     ? 8192
                         : small                      ? 4096
                         : sizeBytes >= (16ull << 40) ? 65536
                         : sizeBytes >= (4ull << 40)  ? 32768
                                                      : 16384;

  if (blockSize) {
    s.blockSize = blockSize;
  } else if (src.blockSize) {
    check(blockSizeProblem(src.blockSize));
    s.blockSize = src.blockSize;
  } else {
    s.blockSize = small ? 1024 : 4096;
    note("block size", "using " + n2s(s.blockSize) + " as mke2fs would for this size");
  }
  const uint32_t B = s.blockSize;
  // Per-group counts of the source are expressed in its own blocks, so they carry over only when
  // the block size is unchanged.
  const bool sameBlocks = src.blockSize == B;

  if (sameBlocks && src.blocksPerGroup) {
    check(blocksPerGroupProblem(src.blocksPerGroup, B));
    s.blocksPerGroup = src.blocksPerGroup;
  } else {
    s.blocksPerGroup = maxBlocksPerGroup(B);
    if (!sameBlocks && src.blocksPerGroup)
      s.notes.push_back("blocks per group " + n2s(s.blocksPerGroup) + " for " + n2s(B) +
                        "-byte blocks (the source had " + n2s(src.blockSize) + "-byte blocks)");
    else
      note("blocks per group", "using " + n2s(s.blocksPerGroup) + " as mke2fs would");
  }

  if (src.inodeSize) {
    // The recorded size is judged against the source's own block size, then cut to the new one:
    // 4096-byte inodes from a 4096-byte-block source become 1024 when the new blocks are 1024
    // bytes.
    check(inodeSizeProblem(src.inodeSize, src.blockSize ? src.blockSize : 65536));
    s.inodeSize = std::min(src.inodeSize, B);
  } else {
    s.inodeSize = std::min<uint32_t>(256, B);
    note("inode size", "using " + n2s(s.inodeSize) + " as mke2fs would");
  }

  if (sameBlocks && src.inodesPerGroup) check(inodesPerGroupProblem(src.inodesPerGroup, B, src.inodeSize));
  if (sameBlocks && src.inodeCount && src.blockCount) {
    // The exact inode count is pinned only if group size and inode size are also unchanged, as it
    // results from a per-group count. makeGeo honours it at this very block count and uses the
    // density below at others.
    if (src.blocksPerGroup == s.blocksPerGroup && src.inodeSize == s.inodeSize) {
      s.exactInodesAtBlocks = src.blockCount;
      s.exactInodes = src.inodeCount;
    }
    // 262144 blocks of 4096 bytes with 65536 inodes give one inode per 16384 bytes.
    s.bytesPerInode = double(src.blockCount) * B / src.inodeCount;
  } else {
    s.bytesPerInode = mkRatio;
    if (!src.inodeCount)
      note("inode count", "one inode per " + n2s(uint64_t(mkRatio)) + " bytes as mke2fs would");
  }

  const bool srcFeatures = src.present && (src.featureCompat || src.featureIncompat || src.featureRoCompat);
  if (srcFeatures) {
    s.compat = src.featureCompat & kCompatKept;
    s.incompat = src.featureIncompat & kIncompatKept;
    s.roCompat = src.featureRoCompat & kRoKept;
  } else {
    s.compat = COMPAT_EXT_ATTR | COMPAT_DIR_INDEX;
    s.roCompat = RO_COMPAT_HUGE_FILE | RO_COMPAT_DIR_NLINK | RO_COMPAT_EXTRA_ISIZE;
    if (src.present) s.notes.push_back("the metadata file records no ext4 features; using ext4's usual ones");
  }
  // Set whatever the source had; makeGeo also forces sparse_super for its layout.
  s.incompat |= INCOMPAT_FILETYPE | INCOMPAT_EXTENTS;
  s.roCompat |= RO_COMPAT_SPARSE_SUPER | RO_COMPAT_LARGE_FILE;
  // Inodes of 128 bytes end where the extra fields would begin. Clearing metadata_csum here,
  // before the next test, makes that test drop the checksum seed too.
  if (s.inodeSize <= kGoodOldInodeSize) {
    s.roCompat &= ~(RO_COMPAT_EXTRA_ISIZE | RO_COMPAT_METADATA_CSUM);
    s.incompat &= ~INCOMPAT_INLINE_DATA;  // inline data needs room for its attribute
  }
  // The two descriptor checksum schemes exclude each other, and a stored seed has meaning only
  // with metadata_csum.
  if (s.roCompat & RO_COMPAT_METADATA_CSUM)
    s.roCompat &= ~RO_COMPAT_GDT_CSUM;
  else
    s.incompat &= ~INCOMPAT_CSUM_SEED;
  s.descSize = (s.incompat & INCOMPAT_64BIT) ? 64 : 32;

  if (src.flexBgSize) {
    check(flexBgProblem(src.flexBgSize));
    s.flexBgSize = src.flexBgSize;
  }

  // A source image without a journal stays without one.
  s.journal = journal && (!srcFeatures || (src.featureCompat & COMPAT_HAS_JOURNAL));
  // Without a recorded size journalBlocks stays 0, which leaves the choice to whoever knows the
  // final block count.
  if (s.journal && src.journalBlocks) {
    check(journalProblem(src.journalBlocks));
    s.journalBlocks = src.journalBlocks;
  } else if (s.journal && srcFeatures) {
    note("journal size", "sized as mke2fs would for the size");
  }
  // The feature bit follows the decision just made, not the bit copied from the source.
  if (s.journal)
    s.compat |= COMPAT_HAS_JOURNAL;
  else
    s.compat &= ~COMPAT_HAS_JOURNAL;
  return s;
}

// Each pass of the loop tries one block count, so g.blockCount may end up lower than `blocks`. On
// false, `g` may be partly filled and only `why` is meaningful.
bool makeGeo(uint64_t blocks, const FsShape& s, uint64_t inodesNeeded, Geometry& g, std::string& why) {
  g = {};
  g.blockSize = s.blockSize;
  g.logBlockSize = kMinBlockLog;
  while ((1u << g.logBlockSize) < g.blockSize) ++g.logBlockSize;
  // The superblock lies at byte 1024. With 1024-byte blocks that is block 1, and block 0 stays
  // outside the groups.
  g.firstDataBlock = g.blockSize == 1024 ? 1 : 0;
  g.blocksPerGroup = s.blocksPerGroup;
  g.inodeSize = s.inodeSize;
  g.firstIno = kGoodOldFirstIno;
  g.descSize = s.descSize;
  g.descPerBlock = g.blockSize / g.descSize;
  g.compat = s.compat & ~COMPAT_SPARSE_SUPER2;
  g.incompat = s.incompat;
  g.roCompat = s.roCompat | RO_COMPAT_SPARSE_SUPER;
  // Inodes per group must fill whole table blocks and whole bitmap bytes. Both values are powers
  // of two, so the larger is a multiple of the smaller: 16 for 4096-byte blocks with 256-byte
  // inodes.
  const uint32_t align = std::max<uint32_t>(8, g.blockSize / g.inodeSize);
  const uint64_t maxIpg = maxInodesPerGroup(g.blockSize, g.inodeSize) / align * align;
  for (;;) {
    if (blocks < g.firstDataBlock + 16) {
      why = "too small for an ext4 file system";
      return false;
    }
    // A 32-byte descriptor has just the low 32 bits of each block number.
    if (g.descSize != 64 && blocks > 0xFFFFFFFFull) {
      why = "more than 2^32 blocks needs the 64bit feature";
      return false;
    }
    g.blockCount = blocks;
    uint64_t groups = (blocks - g.firstDataBlock + g.blocksPerGroup - 1) / g.blocksPerGroup;
    g.groupCount = uint32_t(groups);
    auto alignUp = [&](uint64_t n) { return std::max<uint64_t>(align, (n + align - 1) / align * align); };
    uint64_t wanted = s.exactInodesAtBlocks == blocks
                          ? s.exactInodes
                          : uint64_t(double(blocks) * g.blockSize / s.bytesPerInode);
    // 100000 blocks of 4096 bytes in 32768-block groups make 4 groups. At 16384 bytes per inode
    // 25000 are wanted, 6250 per group, rounded up to 6256.
    uint64_t ipg = alignUp((std::max(wanted, inodesNeeded) + groups - 1) / groups);
    if (s.exactInodesAtBlocks != blocks) {
      // A chosen count keeps the inode table within half a group unless the tree needs more.
      uint64_t half = std::max<uint64_t>(
          align, uint64_t(g.blocksPerGroup / 2) * g.blockSize / g.inodeSize / align * align);
      ipg = std::min(ipg, std::max(half, alignUp((inodesNeeded + groups - 1) / groups)));
    }
    // maxIpg is already a multiple of align, so this cut keeps the alignment. It can fall below
    // what the tree needs, hence the test that follows.
    ipg = std::min(ipg, maxIpg);
    if (ipg * groups < inodesNeeded || ipg * groups > 0xFFFFFFFFull) {
      why = "cannot hold " + std::to_string(inodesNeeded) + " inodes";
      return false;
    }
    g.inodesPerGroup = uint32_t(ipg);
    g.inodeCount = uint32_t(ipg * groups);
    g.itbPerGroup = uint32_t(ipg * g.inodeSize / g.blockSize);
    g.gdbCount = uint32_t((groups * g.descSize + g.blockSize - 1) / g.blockSize);
    if (uint64_t(1) + g.gdbCount + 2 + g.itbPerGroup >= g.blocksPerGroup && groups > 1) {
      why = std::to_string(groups) + " block groups need " + std::to_string(g.gdbCount) +
            " descriptor blocks, more than one group holds with " + std::to_string(g.blockSize) +
            "-byte blocks";
      return false;
    }
    // Group 0 must keep at least one block after its metadata.
    if (dataStartAt(g, 0) >= g.groupEnd(0)) {
      why = "too small for its own metadata";
      return false;
    }
    uint32_t last = g.groupCount - 1;
    if (dataStartAt(g, last) + 1 > g.groupEnd(last)) {
      if (g.groupCount == 1) {
        why = "too small for its own metadata";
        return false;
      }
      // Inodes spread over fewer groups enlarge each table, so everything is computed again. With
      // 98404 blocks of 4096 bytes, 256-byte inodes and the 16384 ratio, the fourth group has 100
      // blocks but needs a 385-block table; the retry has 98304 blocks in 3 groups with 512-block
      // tables. The count shrinks every time, so the loop ends.
      blocks = g.groupFirstBlock(last);  // a last group too small for its metadata is left out
      continue;
    }
    return true;
  }
}

}  // namespace brelvane::ext4
