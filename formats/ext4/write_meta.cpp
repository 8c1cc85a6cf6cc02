/*
 * Serialises a finished plan into on-disk metadata: superblock, group descriptors, bitmaps and
 * inodes. Nothing is allocated here; used blocks and inodes are taken as an unbroken prefix of
 * each group, so the counts and bitmaps follow from groupUsedEnd and maxIno alone. Descriptors
 * carry checksums of the bitmaps, which gdtBytes rebuilds through the same functions so that both
 * agree. Wherever a structure has its own checksum, it is stored after the fields it covers.
 */
#include "formats/ext4/write_meta.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "formats/ext4/layout_csum.h"
#include "formats/ext4/write_xattr.h"

namespace brelvane::ext4 {

namespace {

// The classic field takes the low 32 bits of the seconds. The extra field, with nanoseconds and
// the higher bits, is written only when it lies wholly inside the inode's declared extra area.
void setTime(const WritePlan& p, uint8_t* ino, size_t loOff, size_t extraOff, int64_t sec, uint32_t ns) {
  storeLe32(ino + loOff, uint32_t(sec));
  if (p.extraIsize && extraOff + 4 <= kGoodOldInodeSize + p.extraIsize)
    storeLe32(ino + extraOff, encodeTimeExtra(sec, ns));
}

}  // namespace

// Inode numbers start at 1, so maxIno is also a count. With 8192 inodes per group and maxIno
// 10000, groups 0, 1 and 2 use 8192, 1808 and 0; the comparison keeps the subtraction from
// wrapping.
uint32_t usedInodesIn(const WritePlan& p, uint32_t g) {
  uint64_t first = uint64_t(g) * p.geo.inodesPerGroup;
  return uint32_t(std::min<uint64_t>(p.geo.inodesPerGroup, p.maxIno > first ? p.maxIno - first : 0));
}

// Rounds up to whole blocks: 1809 inodes of 256 bytes need 114 blocks of 4096.
uint64_t usedInodeTableBlocks(const WritePlan& p, uint32_t g) {
  return (uint64_t(usedInodesIn(p, g)) * p.geo.inodeSize + p.geo.blockSize - 1) / p.geo.blockSize;
}

// groupUsedEnd is an absolute block number, made relative here. Bits past the group's end are set
// as well, so a short last group never offers blocks that do not exist.
std::vector<uint8_t> blockBitmap(const WritePlan& p, uint32_t g) {
  std::vector<uint8_t> bm(p.geo.blockSize, 0);
  uint64_t used = p.groupUsedEnd[g] - p.geo.groupFirstBlock(g);
  uint64_t size = p.geo.groupEnd(g) - p.geo.groupFirstBlock(g);
  for (uint64_t i = 0; i < 8ull * p.geo.blockSize; ++i)
    if (i < used || i >= size) bm[i / 8] |= uint8_t(1u << (i % 8));
  return bm;
}

// Bits beyond inodesPerGroup are padding and must read as used.
std::vector<uint8_t> inodeBitmap(const WritePlan& p, uint32_t g) {
  std::vector<uint8_t> bm(p.geo.blockSize, 0);
  uint32_t used = usedInodesIn(p, g);
  for (uint64_t i = 0; i < 8ull * p.geo.blockSize; ++i)
    if (i < used || i >= p.geo.inodesPerGroup) bm[i / 8] |= uint8_t(1u << (i % 8));
  return bm;
}

// Copies for different groups differ in s_block_group_nr and, with checksums on, in s_checksum.
// The journal inode's i_block must already be filled in, as it is copied here.
Superblock superblock(const WritePlan& p, uint32_t group) {
  Superblock sb{};
  sb.s_inodes_count = uint32_t(p.geo.inodeCount);
  sb.s_blocks_count_lo = uint32_t(p.geo.blockCount);
  sb.s_blocks_count_hi = uint32_t(p.geo.blockCount >> 32);
  sb.s_free_blocks_count_lo = uint32_t(p.freeBlocks);
  sb.s_free_blocks_count_hi = uint32_t(p.freeBlocks >> 32);
  sb.s_free_inodes_count = uint32_t(p.geo.inodeCount - p.maxIno);
  // The setting is in hundredths of a percent: 500 reserves 5000 of 100000 blocks. It is capped at
  // 5000, half the file system.
  uint64_t reserved =
      p.geo.blockCount * std::min<uint32_t>(p.img().reservedBlocksPercentTimes100, 5000) / 10000;
  sb.s_r_blocks_count_lo = uint32_t(reserved);
  sb.s_r_blocks_count_hi = uint32_t(reserved >> 32);
  sb.s_first_data_block = p.geo.firstDataBlock;
  // Stored relative to 1024-byte blocks, so 4096 is written as 2. Clusters equal blocks.
  sb.s_log_block_size = p.geo.logBlockSize - kMinBlockLog;
  sb.s_log_cluster_size = p.geo.logBlockSize - kMinBlockLog;
  sb.s_blocks_per_group = p.geo.blocksPerGroup;
  sb.s_clusters_per_group = p.geo.blocksPerGroup;
  sb.s_inodes_per_group = p.geo.inodesPerGroup;
  sb.s_wtime = uint32_t(p.now);
  sb.s_wtime_hi = uint8_t(uint64_t(p.now) >> 32);
  sb.s_max_mnt_count = 0xFFFF;
  sb.s_magic = kSuperMagic;
  sb.s_state = kStateValid;
  sb.s_errors = kErrorsContinue;
  sb.s_lastcheck = uint32_t(p.now);
  sb.s_lastcheck_hi = uint8_t(uint64_t(p.now) >> 32);
  // The source's creation time survives unless a timestamp was requested; a recorded 0 counts as
  // absent.
  int64_t made = !p.opt.timestamp && p.img().present && p.img().createdTime ? p.img().createdTime : p.now;
  sb.s_mkfs_time = uint32_t(made);
  sb.s_mkfs_time_hi = uint8_t(uint64_t(made) >> 32);
  sb.s_creator_os = kOsLinux;
  sb.s_rev_level = kDynamicRev;
  sb.s_first_ino = kGoodOldFirstIno;
  sb.s_inode_size = uint16_t(p.geo.inodeSize);
  sb.s_block_group_nr = uint16_t(group);
  sb.s_feature_compat = p.feat.compat;
  sb.s_feature_incompat = p.feat.incompat;
  sb.s_feature_ro_compat = p.feat.ro;
  std::memcpy(sb.s_uuid, p.uuid, 16);
  std::string label = p.opt.label ? *p.opt.label : p.img().volumeLabel;
  std::memcpy(sb.s_volume_name, label.data(), std::min<size_t>(label.size(), 16));
  std::string mounted = !p.opt.lastMounted.empty() ? p.opt.lastMounted : p.img().lastMounted;
  // One byte less than the field, so the path stays zero-terminated; the 16-byte label above needs
  // no terminator.
  std::memcpy(sb.s_last_mounted, mounted.data(), std::min<size_t>(mounted.size(), 63));
  for (int i = 0; i < 4; ++i) sb.s_hash_seed[i] = loadLe32(p.hashSeed + 4 * i);
  sb.s_def_hash_version = HASH_HALF_MD4;
  sb.s_flags = SB_FLAG_SIGNED_HASH;
  if (p.geo.descSize == 64) sb.s_desc_size = 64;
  if (p.extraIsize) {
    sb.s_min_extra_isize = uint16_t(p.extraIsize);
    sb.s_want_extra_isize = uint16_t(p.extraIsize);
  }
  if (p.feat.incompat & INCOMPAT_FLEX_BG) {
    // Stored as a logarithm: 16 groups become 4.
    uint32_t flex = p.img().flexBgSize ? p.img().flexBgSize : 16;
    uint8_t log = 0;
    while ((1u << log) < flex && log < 31) ++log;
    sb.s_log_groups_per_flex = log;
  }
  if (p.journalBlocks) {
    sb.s_journal_inum = kJournalIno;
    sb.s_jnl_backup_type = 1;  // EXT3_JNL_BACKUP_BLOCKS
    const InodeRec& j = p.inodes[kJournalIno];
    // A backup of the journal inode for recovery: its 15 i_block words, then the high and low
    // halves of its size.
    for (int i = 0; i < 15; ++i) sb.s_jnl_blocks[i] = loadLe32(j.iblock + 4 * i);
    sb.s_jnl_blocks[15] = uint32_t(j.size >> 32);
    sb.s_jnl_blocks[16] = uint32_t(j.size);
  }
  if (p.csum) {
    sb.s_checksum_type = kCrc32cChecksumType;
    if (p.feat.incompat & INCOMPAT_CSUM_SEED) sb.s_checksum_seed = p.fsSeed;
    // Covers the fields above, so any new field must be set before this line.
    sb.s_checksum = superblockChecksum(sb);
  }
  return sb;
}

// Descriptors are packed at descSize intervals into a zeroed buffer of whole blocks, gdbCount of
// them.
std::vector<uint8_t> gdtBytes(const WritePlan& p) {
  std::vector<uint8_t> out(size_t(p.geo.gdbCount) * p.geo.blockSize, 0);
  Superblock sb = superblock(p, 0);
  for (uint32_t g = 0; g < p.geo.groupCount; ++g) {
    GroupDesc64 d{};
    uint64_t bb = blockBitmapAt(p.geo, g), ib = inodeBitmapAt(p.geo, g), it = inodeTableAt(p.geo, g);
    uint64_t freeB = p.geo.groupEnd(g) - p.groupUsedEnd[g];
    uint32_t usedI = usedInodesIn(p, g), freeI = p.geo.inodesPerGroup - usedI;
    uint32_t dirs = 0;
    // Inode numbers are 1-based, hence the + 1. Among the reserved numbers only the root counts as
    // a directory.
    for (uint32_t k = 0; k < usedI; ++k) {
      uint64_t ino = uint64_t(g) * p.geo.inodesPerGroup + k + 1;
      if (ino <= p.maxIno && p.inodes[ino].type == NodeType::Dir &&
          (ino == kRootIno || ino >= kGoodOldFirstIno))
        ++dirs;
    }
    d.bg_block_bitmap_lo = uint32_t(bb);
    d.bg_inode_bitmap_lo = uint32_t(ib);
    d.bg_inode_table_lo = uint32_t(it);
    // With 32-byte descriptors the high halves are not stored, which is why the per-group limits
    // in write_geometry keep these counts within 16 bits.
    d.bg_free_blocks_count_lo = uint16_t(freeB);
    d.bg_free_inodes_count_lo = uint16_t(freeI);
    d.bg_used_dirs_count_lo = uint16_t(dirs);
    d.bg_block_bitmap_hi = uint32_t(bb >> 32);
    d.bg_inode_bitmap_hi = uint32_t(ib >> 32);
    d.bg_inode_table_hi = uint32_t(it >> 32);
    d.bg_free_blocks_count_hi = uint16_t(freeB >> 16);
    d.bg_free_inodes_count_hi = uint16_t(freeI >> 16);
    d.bg_used_dirs_count_hi = uint16_t(dirs >> 16);
    if (p.csum || (p.feat.ro & RO_COMPAT_GDT_CSUM)) {
      d.bg_flags = BG_INODE_ZEROED;
      // Used inodes come first in the table, so the free count is also the length of its unused
      // tail.
      d.bg_itable_unused_lo = uint16_t(freeI);
      d.bg_itable_unused_hi = uint16_t(freeI >> 16);
    }
    if (p.csum) {
      auto bbm = blockBitmap(p, g), ibm = inodeBitmap(p, g);
      // The checksum spans the group's own bits, not the whole bitmap block.
      uint32_t bc = bitmapChecksum(p.fsSeed, bbm.data(), p.geo.blocksPerGroup / 8);
      uint32_t ic = bitmapChecksum(p.fsSeed, ibm.data(), p.geo.inodesPerGroup / 8);
      d.bg_block_bitmap_csum_lo = uint16_t(bc);
      d.bg_inode_bitmap_csum_lo = uint16_t(ic);
      if (p.geo.descSize == 64) {
        d.bg_block_bitmap_csum_hi = uint16_t(bc >> 16);
        d.bg_inode_bitmap_csum_hi = uint16_t(ic >> 16);
      }
    }
    uint8_t* at = out.data() + size_t(g) * p.geo.descSize;
    // Copies the first 32 or all 64 bytes; the smaller form ends before the high halves.
    std::memcpy(at, &d, p.geo.descSize);
    storeLe16(at + offsetof(GroupDesc32, bg_checksum),
              groupDescChecksum(sb, p.fsSeed, g, at, p.geo.descSize));
  }
  return out;
}

// `out` must have room for inodeSize bytes. Reserved inodes without content return early and leave
// it untouched, so the caller's bytes stay in those slots.
void buildInode(const WritePlan& p, uint32_t ino, uint8_t* out) {
  const InodeRec& r = p.inodes[ino];
  if (ino != kRootIno && ino != kJournalIno && ino < kGoodOldFirstIno) return;
  if (ino == kJournalIno && !p.journalBlocks) return;
  Inode in{};
  uint32_t perm, uid = 0, gid = 0, flags = 0;
  int64_t at = p.now, mt = p.now, ct = p.now, crt = p.now;
  uint32_t atn = 0, mtn = 0, ctn = 0, crtn = 0;
  if (r.special == Special::Journal) {
    perm = 0600;
  } else if (r.special == Special::XattrValue) {
    // The value's hash in atime; its reference count split over ctime (high) and the version (low).
    const Node& owner = p.tree.nodes[r.node];
    perm = 0600, uid = owner.uid, gid = owner.gid, flags = INODE_EA_INODE;
    at = r.valueHash, ct = 0;
    in.i_version_lo = 1;
  } else {
    const Node& n = p.nodeOf(r);
    // Source flags are filtered; the extent and inline-data flags are added further down from how
    // this image stores the content.
    perm = n.perm, uid = n.uid, gid = n.gid, flags = n.flags & kUserKeptInodeFlags;
    at = n.atime, mt = n.mtime, ct = n.ctime, crt = n.crtime;
    atn = n.atimeNs, mtn = n.mtimeNs, ctn = n.ctimeNs, crtn = n.crtimeNs;
  }
  uint16_t typeBits = 0;
  switch (r.type) {
    case NodeType::File:
      typeBits = S_IFREG_;
      break;
    case NodeType::Dir:
      typeBits = S_IFDIR_;
      break;
    case NodeType::Symlink:
      typeBits = S_IFLNK_;
      break;
    case NodeType::CharDev:
      typeBits = S_IFCHR_;
      break;
    case NodeType::BlockDev:
      typeBits = S_IFBLK_;
      break;
    case NodeType::Fifo:
      typeBits = S_IFIFO_;
      break;
    case NodeType::Socket:
      typeBits = S_IFSOCK_;
      break;
  }
  in.i_mode = uint16_t(typeBits | (perm & kPermMask));
  in.i_uid = uint16_t(uid);
  in.i_uid_high = uint16_t(uid >> 16);
  in.i_gid = uint16_t(gid);
  in.i_gid_high = uint16_t(gid >> 16);
  in.i_size_lo = uint32_t(r.size);
  in.i_size_high = uint32_t(r.size >> 32);
  in.i_links_count = uint16_t(r.links);
  // Counts everything charged to the inode: data, extent tree blocks, the attribute block and the
  // blocks of value inodes it refers to.
  uint64_t blocks = r.dataBlocks + r.treeBlocks +
                    (r.xattrBlockId >= 0 ? 1 + p.valueInodeBlocks[size_t(r.xattrBlockId)] : 0);
  // i_blocks is in 512-byte units: 3 blocks of 4096 bytes are recorded as 24.
  uint64_t sectors = blocks * (p.geo.blockSize / 512);
  in.i_blocks_lo = uint32_t(sectors);
  in.i_blocks_high = uint16_t(sectors >> 32);
  if (r.extents) flags |= INODE_EXTENTS;
  if (r.inlined) flags |= INODE_INLINE_DATA;
  in.i_flags = flags;
  std::memcpy(in.i_block, r.iblock, 60);
  if (r.xattrBlockId >= 0) {
    uint64_t xb = p.xattrBlockNr[size_t(r.xattrBlockId)];
    in.i_file_acl_lo = uint32_t(xb);
    in.i_file_acl_high = uint16_t(xb >> 32);
  }
  if (p.extraIsize) in.i_extra_isize = uint16_t(p.extraIsize);
  std::memset(out, 0, p.geo.inodeSize);
  std::memcpy(out, &in, std::min<size_t>(p.geo.inodeSize, sizeof in));
  if (!p.extraIsize) std::memset(out + kGoodOldInodeSize, 0, p.geo.inodeSize - kGoodOldInodeSize);
  // Times go straight into the output, after the copy above, which would otherwise overwrite them
  // with zeros.
  setTime(p, out, offsetof(Inode, i_atime), offsetof(Inode, i_atime_extra), at, atn);
  setTime(p, out, offsetof(Inode, i_mtime), offsetof(Inode, i_mtime_extra), mt, mtn);
  setTime(p, out, offsetof(Inode, i_ctime), offsetof(Inode, i_ctime_extra), ct, ctn);
  // Creation time exists only in the extra area, and its two fields end 24 bytes into it.
  if (p.extraIsize >= 24)
    setTime(p, out, offsetof(Inode, i_crtime), offsetof(Inode, i_crtime_extra), crt, crtn);
  if (!r.inlineXattrs.empty()) {
    // In-inode attributes start right after the extra area. A 256-byte inode with 32 extra bytes
    // leaves 92 for them once the 4-byte magic is written.
    uint32_t base = kGoodOldInodeSize + p.extraIsize;
    storeLe32(out + base, kXattrMagic);
    packXattrs(r.inlineXattrs, out + base + 4, p.geo.inodeSize - base - 4, 0, nullptr);
  }
  // Last, because it covers the times and attributes written above.
  if (p.csum) storeInodeChecksum(out, p.geo.inodeSize, inodeChecksum(p.fsSeed, ino, out, p.geo.inodeSize));
}

}  // namespace brelvane::ext4
