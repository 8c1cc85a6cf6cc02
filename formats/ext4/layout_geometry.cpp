/*
 * Checks a raw superblock field by field and derives from it the numbers other code computes with,
 * such as the group count and the descriptor and inode table sizes. Checks come before the
 * arithmetic that depends on them, so divisors are nonzero and the group count fits 32 bits when
 * it is narrowed. The finished Geometry then answers which groups hold a superblock copy and where
 * each block of the descriptor table lies.
 */
#include "formats/ext4/layout_geometry.h"

#include "formats/io/error.h"

namespace brelvane::ext4 {

uint64_t blocksCount(const Superblock& sb) {
  uint64_t n = sb.s_blocks_count_lo.get();
  // The high half counts only with the 64bit feature; without it that field is not part of the
  // block count.
  if (sb.s_feature_incompat.get() & INCOMPAT_64BIT) n |= uint64_t(sb.s_blocks_count_hi.get()) << 32;
  return n;
}

Geometry Geometry::fromSuperblock(const Superblock& sb, const std::string& file) {
  Geometry g;
  if (sb.s_magic.get() != kSuperMagic)
    fail(file, "not an ext2/3/4 file system (no superblock magic at offset 1080)");
  g.compat = sb.s_feature_compat;
  g.incompat = sb.s_feature_incompat;
  g.roCompat = sb.s_feature_ro_compat;
  // Bounds the shift that computes blockSize; a stored 2 stands for 4096-byte blocks.
  if (sb.s_log_block_size.get() > kMaxBlockLog - kMinBlockLog)
    fail(file, "superblock: block size field s_log_block_size " + std::to_string(sb.s_log_block_size.get()) +
                   " out of range");
  g.logBlockSize = kMinBlockLog + sb.s_log_block_size.get();
  g.blockSize = 1u << g.logBlockSize;
  g.blockCount = blocksCount(sb);
  g.firstDataBlock = sb.s_first_data_block;
  g.blocksPerGroup = sb.s_blocks_per_group;
  g.inodesPerGroup = sb.s_inodes_per_group;
  g.inodeCount = sb.s_inodes_count;
  if (sb.s_rev_level.get() == kGoodOldRev) {
    g.inodeSize = kGoodOldInodeSize;
    g.firstIno = kGoodOldFirstIno;
  } else {
    g.inodeSize = sb.s_inode_size;
    g.firstIno = sb.s_first_ino;
  }
  if (g.blockCount == 0 || g.firstDataBlock >= g.blockCount)
    fail(file, "superblock: block count " + std::to_string(g.blockCount) + " is invalid");
  // A group's blocks are tracked by one bitmap block, a bit each, so 4096-byte blocks allow at
  // most 32768 per group. The inode bitmap sets the same limit on inodes.
  if (g.blocksPerGroup == 0 || g.blocksPerGroup > 8 * g.blockSize)
    fail(file, "superblock: blocks per group " + std::to_string(g.blocksPerGroup) + " is invalid");
  if (g.inodesPerGroup == 0 || g.inodesPerGroup > 8 * g.blockSize)
    fail(file, "superblock: inodes per group " + std::to_string(g.inodesPerGroup) + " is invalid");
  if (g.inodeSize < kGoodOldInodeSize || g.inodeSize > g.blockSize || !isPowerOfTwo(g.inodeSize))
    fail(file, "superblock: inode size " + std::to_string(g.inodeSize) + " is invalid");
  // Rounds up so that a short last group counts: 100000 blocks from block 0 at 32768 per group
  // make 4 groups.
  uint64_t groups = (g.blockCount - g.firstDataBlock + g.blocksPerGroup - 1) / g.blocksPerGroup;
  if (groups == 0 || groups > 0xFFFFFFFFull) fail(file, "superblock: group count is invalid");
  g.groupCount = uint32_t(groups);
  // Inode numbers are 32 bits wide, so all groups together must stay within that, yet offer at
  // least inodeCount inodes.
  if (uint64_t(g.groupCount) * g.inodesPerGroup > 0xFFFFFFFFull ||
      uint64_t(g.groupCount) * g.inodesPerGroup < g.inodeCount)
    fail(file, "superblock: inode count " + std::to_string(g.inodeCount) + " does not match the groups");
  if (g.firstIno < kGoodOldFirstIno || g.firstIno > g.inodeCount)
    fail(file, "superblock: first inode " + std::to_string(g.firstIno) + " is invalid");
  if (g.has64bit()) {
    g.descSize = sb.s_desc_size;
    if (g.descSize < kGroupDescSize64 || g.descSize > kMaxGroupDescSize || !isPowerOfTwo(g.descSize))
      fail(file, "superblock: group descriptor size " + std::to_string(g.descSize) + " is invalid");
  } else {
    g.descSize = kGroupDescSize32;
  }
  if (g.descSize > g.blockSize) fail(file, "superblock: group descriptor larger than a block");
  g.descPerBlock = g.blockSize / g.descSize;
  g.firstMetaBg = sb.s_first_meta_bg;
  g.backupBgs[0] = sb.s_backup_bgs[0];
  g.backupBgs[1] = sb.s_backup_bgs[1];
  g.gdbCount = uint32_t((uint64_t(g.groupCount) + g.descPerBlock - 1) / g.descPerBlock);
  g.itbPerGroup = uint32_t((uint64_t(g.inodesPerGroup) * g.inodeSize + g.blockSize - 1) / g.blockSize);
  return g;
}

bool isPowerOfTwo(uint64_t n) { return n && !(n & (n - 1)); }

namespace {
// Divides base out for as long as it goes: 49 by 7 ends at 1 and passes, 45 by 3 ends at 5 and
// fails. 1 counts as a power, 0 does not.
bool isPowerOf(uint32_t n, uint32_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}
}  // namespace

bool Geometry::hasSuperblock(uint32_t group) const {
  if (group == 0) return true;
  if (compat & COMPAT_SPARSE_SUPER2) return group == backupBgs[0] || group == backupBgs[1];
  if (!(roCompat & RO_COMPAT_SPARSE_SUPER)) return true;
  return group == 1 || isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

uint64_t descriptorBlock(const Geometry& g, uint32_t i) {
  if (!(g.incompat & INCOMPAT_META_BG) || i < g.firstMetaBg) return uint64_t(g.firstDataBlock) + 1 + i;
  // With meta_bg, each descriptor block lives in the first group of the run it describes.
  uint64_t group = uint64_t(i) * g.descPerBlock;
  // With 64 descriptors per block and 32768 blocks per group, descriptor block 3 belongs to group
  // 192, which starts at firstDataBlock + 6291456. Where that group has a superblock copy, the
  // copy takes the first block and the descriptors sit one further on.
  uint64_t first = uint64_t(g.firstDataBlock) + group * g.blocksPerGroup;
  return first + (group <= 0xFFFFFFFFull && g.hasSuperblock(uint32_t(group)) ? 1 : 0);
}

}  // namespace brelvane::ext4
