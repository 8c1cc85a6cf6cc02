/*
 * Translates ext2/3/4 on-disk forms: attribute names and POSIX ACLs in both directions, attribute
 * hashes, the superblock into a checked geometry, and feature bits into names. The functions keep
 * no changing state between calls. Geometry::fromSuperblock tests fields in an order that keeps
 * its later shifts and divisions in range, and descriptorBlock needs that geometry together with
 * the superblock it came from. The ACL converters answer bad input with false and leave the output
 * as it was, while a bad superblock goes to fail(), which the code relies on not to return.
 */
#include "formats/ext4/layout.h"

#include <cstring>

#include "formats/io/error.h"

namespace brelvane::ext4 {

const char* xattrPrefix(uint8_t index) {
  switch (index) {
    case XATTR_INDEX_USER: return "user.";
    case XATTR_INDEX_POSIX_ACL_ACCESS: return "system.posix_acl_access";
    case XATTR_INDEX_POSIX_ACL_DEFAULT: return "system.posix_acl_default";
    case XATTR_INDEX_TRUSTED: return "trusted.";
    case XATTR_INDEX_LUSTRE: return "lustre.";
    case XATTR_INDEX_SECURITY: return "security.";
    case XATTR_INDEX_SYSTEM: return "system.";
    case XATTR_INDEX_RICHACL: return "system.richacl";
    // The fscrypt context ("c"), hidden from user space; named here so it can travel.
    case XATTR_INDEX_ENCRYPTION: return "encryption.";
    // Unlike a null, the empty string can go straight to strlen in splitXattrName, where its
    // length 0 never counts as a match.
    default: return "";
  }
}

// The longest matching prefix wins, whatever the index order. "system.posix_acl_access" gives the
// ACL index and an empty suffix, but "system.posix_acl_access2" falls back to XATTR_INDEX_SYSTEM
// with suffix "posix_acl_access2". A name without a known prefix keeps index 0 and its full text
// as suffix.
void splitXattrName(const std::string& full, uint8_t& index, std::string& suffix) {
  index = 0;
  size_t best = 0;
  for (uint8_t i = 1; i <= XATTR_INDEX_ENCRYPTION; ++i) {
    // So a "lustre." name comes out with index 0 and its prefix still in the suffix, although
    // xattrPrefix knows that index.
    if (i == XATTR_INDEX_LUSTRE) continue;
    const char* p = xattrPrefix(i);
    size_t n = std::strlen(p);
    if (n > best && full.compare(0, n, p) == 0) {
      // The ACL names are whole names: they only match exactly.
      bool whole = (i == XATTR_INDEX_POSIX_ACL_ACCESS || i == XATTR_INDEX_POSIX_ACL_DEFAULT ||
                    i == XATTR_INDEX_RICHACL);
      if (whole && full.size() != n) continue;
      best = n;
      index = i;
    }
  }
  suffix = full.substr(best);
}

namespace {
constexpr uint32_t kAclDiskVersion = 1, kAclXattrVersion = 2;
constexpr uint16_t ACL_USER_OBJ = 1, ACL_USER = 2, ACL_GROUP_OBJ = 4, ACL_GROUP = 8, ACL_MASK = 0x10,
                   ACL_OTHER = 0x20;
// The xattr form has an id field in each entry; entries that name no user or group carry this
// value there.
constexpr uint32_t kAclUndefinedId = 0xFFFFFFFF;
}  // namespace

// On disk an entry takes 8 bytes if it names a user or group and 4 otherwise; in the xattr form
// each takes 8. An ACL with owner, one named user, group, mask and other grows from 4 + 4 + 8 + 4
// + 4 + 4 = 28 bytes to 4 + 5 * 8 = 44.
bool aclDiskToXattr(const std::string& disk, std::string& xattr) {
  const auto* p = reinterpret_cast<const uint8_t*>(disk.data());
  size_t n = disk.size();
  if (n < 4 || loadLe32(p) != kAclDiskVersion) return false;
  std::string out(4, '\0');
  storeLe32(reinterpret_cast<uint8_t*>(out.data()), kAclXattrVersion);
  size_t pos = 4;
  while (pos < n) {
    // pos never passes n, since each step first checks that its bytes are there, so n - pos cannot
    // wrap.
    if (n - pos < 4) return false;
    uint16_t tag = loadLe16(p + pos), perm = loadLe16(p + pos + 2);
    uint32_t id = kAclUndefinedId;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      if (n - pos < 8) return false;
      id = loadLe32(p + pos + 4);
      pos += 8;
    } else if (tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_MASK || tag == ACL_OTHER) {
      pos += 4;
    } else {
      return false;
    }
    uint8_t e[8];
    storeLe16(e, tag);
    storeLe16(e + 2, perm);
    storeLe32(e + 4, id);
    out.append(reinterpret_cast<char*>(e), 8);
  }
  xattr = std::move(out);
  return true;
}

// The reverse of aclDiskToXattr: 44 bytes with one named user shrink to 28. Ids of entries that
// name nobody are dropped without a check, so a value other than kAclUndefinedId there does not
// survive a round trip.
bool aclXattrToDisk(const std::string& xattr, std::string& disk) {
  const auto* p = reinterpret_cast<const uint8_t*>(xattr.data());
  size_t n = xattr.size();
  // The length test comes first: below 4 bytes the version could not be read and n - 4 would wrap.
  if (n < 4 || loadLe32(p) != kAclXattrVersion || (n - 4) % 8 != 0) return false;
  std::string out(4, '\0');
  storeLe32(reinterpret_cast<uint8_t*>(out.data()), kAclDiskVersion);
  for (size_t pos = 4; pos < n; pos += 8) {
    uint16_t tag = loadLe16(p + pos);
    uint8_t e[8];
    std::memcpy(e, p + pos, 8);
    if (tag == ACL_USER || tag == ACL_GROUP) {
      out.append(reinterpret_cast<char*>(e), 8);
    } else if (tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_MASK || tag == ACL_OTHER) {
      // Tag and permissions are laid out alike in both forms, so the first 4 bytes can be copied
      // as they are.
      out.append(reinterpret_cast<char*>(e), 4);
    } else {
      return false;
    }
  }
  disk = std::move(out);
  return true;
}

// Rotates the hash left by 5 bits per name byte, then by 16 per value word, mixing each in with
// XOR. With a null VALUE, an empty value or one kept in another inode, the result covers the name
// alone.
uint32_t xattrEntryHash(const XattrEntry& e, const uint8_t* name, const uint8_t* value) {
  uint32_t hash = 0;
  for (uint32_t i = 0; i < e.e_name_len; ++i) hash = (hash << 5) ^ (hash >> 27) ^ name[i];
  if (value && e.e_value_inum.get() == 0 && e.e_value_size.get() != 0) {
    uint32_t size = e.e_value_size.get();
    uint32_t words = xattrValueLen(size) / 4;
    for (uint32_t w = 0; w < words; ++w) {
      uint8_t b[4] = {0, 0, 0, 0};
      // Bytes past the value's end count as zero, and are not read from VALUE: for 5 bytes, word 1
      // is value[4] and three zeros.
      for (uint32_t k = 0; k < 4 && w * 4 + k < size; ++k) b[k] = value[w * 4 + k];
      hash = (hash << 16) ^ (hash >> 16) ^ loadLe32(b);
    }
  }
  return hash;
}

// Depends on the order of the entries. One entry hash of 0 makes the block's hash 0, which ext4
// takes to mean that the block is not shared.
uint32_t xattrBlockHash(const std::vector<uint32_t>& entryHashes) {
  uint32_t hash = 0;
  for (uint32_t h : entryHashes) {
    if (h == 0) return 0;
    hash = (hash << 16) ^ (hash >> 16) ^ h;
  }
  return hash;
}

uint64_t blocksCount(const Superblock& sb) {
  uint64_t n = sb.s_blocks_count_lo.get();
  // The high half counts only with the 64bit feature; without it the field may hold anything.
  if (sb.s_feature_incompat.get() & INCOMPAT_64BIT) n |= uint64_t(sb.s_blocks_count_hi.get()) << 32;
  return n;
}

Geometry Geometry::fromSuperblock(const Superblock& sb, const std::string& file) {
  Geometry g;
  if (sb.s_magic.get() != kSuperMagic) fail(file, "not an ext2/3/4 file system (no superblock magic at offset 1080)");
  g.compat = sb.s_feature_compat;
  g.incompat = sb.s_feature_incompat;
  g.roCompat = sb.s_feature_ro_compat;
  // Checked before the shift below, which a large field would push past 32 bits. A field of 2
  // means 4096-byte blocks.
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
  // The original revision has fixed values here; its superblock does not define these two fields.
  if (sb.s_rev_level.get() == kGoodOldRev) {
    g.inodeSize = kGoodOldInodeSize;
    g.firstIno = kGoodOldFirstIno;
  } else {
    g.inodeSize = sb.s_inode_size;
    g.firstIno = sb.s_first_ino;
  }
  if (g.blockCount == 0 || g.firstDataBlock >= g.blockCount)
    fail(file, "superblock: block count " + std::to_string(g.blockCount) + " is invalid");
  // A group's bitmap is one block with a bit per block, so 4096-byte blocks allow at most 32768.
  // Refusing 0 also protects the division by blocksPerGroup below.
  if (g.blocksPerGroup == 0 || g.blocksPerGroup > 8 * g.blockSize)
    fail(file, "superblock: blocks per group " + std::to_string(g.blocksPerGroup) + " is invalid");
  if (g.inodesPerGroup == 0 || g.inodesPerGroup > 8 * g.blockSize)
    fail(file, "superblock: inodes per group " + std::to_string(g.inodesPerGroup) + " is invalid");
  // n & (n - 1) is 0 only for powers of two (and 0, excluded by the lower bound): 256 passes, 384
  // leaves 256 and fails.
  if (g.inodeSize < kGoodOldInodeSize || g.inodeSize > g.blockSize || (g.inodeSize & (g.inodeSize - 1)))
    fail(file, "superblock: inode size " + std::to_string(g.inodeSize) + " is invalid");
  // A part-filled last group counts too: 100000 blocks in groups of 32768 make 4.
  uint64_t groups = (g.blockCount - g.firstDataBlock + g.blocksPerGroup - 1) / g.blocksPerGroup;
  if (groups == 0 || groups > 0xFFFFFFFFull) fail(file, "superblock: group count is invalid");
  g.groupCount = uint32_t(groups);
  // Inode numbers are 32 bits wide, so the groups' slots must fit that range, and they must be
  // enough for the count the superblock states.
  if (uint64_t(g.groupCount) * g.inodesPerGroup > 0xFFFFFFFFull ||
      uint64_t(g.groupCount) * g.inodesPerGroup < g.inodeCount)
    fail(file, "superblock: inode count " + std::to_string(g.inodeCount) + " does not match the groups");
  if (g.firstIno < kGoodOldFirstIno || g.firstIno > g.inodeCount)
    fail(file, "superblock: first inode " + std::to_string(g.firstIno) + " is invalid");
  if (g.has64bit()) {
    g.descSize = sb.s_desc_size;
    if (g.descSize < kGroupDescSize64 || g.descSize > kMaxGroupDescSize || (g.descSize & (g.descSize - 1)))
      fail(file, "superblock: group descriptor size " + std::to_string(g.descSize) + " is invalid");
  } else {
    g.descSize = kGroupDescSize32;
  }
  // Keeps descPerBlock at 1 or more.
  if (g.descSize > g.blockSize) fail(file, "superblock: group descriptor larger than a block");
  g.descPerBlock = g.blockSize / g.descSize;
  g.firstMetaBg = sb.s_first_meta_bg;
  return g;
}

namespace {
// Divides out the base while it can: 27 goes to 9, 3 and 1, but 12 stops at 4 for base 3. 1 passes
// for any base above 1, and 0 fails.
bool isPowerOf(uint32_t n, uint32_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}
}  // namespace

// The order of the tests matters: sparse_super2 names its two backup groups itself and overrides
// the sparse_super rule. Under that rule the copies are in groups 0, 1, 3, 5, 7, 9, 25, 27, 49 and
// so on; with neither feature, in each group.
bool groupHasSuperblock(const Superblock& sb, uint32_t group) {
  if (group == 0) return true;
  if (sb.s_feature_compat.get() & COMPAT_SPARSE_SUPER2)
    return group == sb.s_backup_bgs[0].get() || group == sb.s_backup_bgs[1].get();
  if (!(sb.s_feature_ro_compat.get() & RO_COMPAT_SPARSE_SUPER)) return true;
  if (group == 1) return true;
  return isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

uint64_t descriptorBlock(const Geometry& g, const Superblock& sb, uint32_t i) {
  // The classic table follows the primary superblock: with firstDataBlock 1, table block 0 is
  // block 2.
  if (!(g.incompat & INCOMPAT_META_BG) || i < g.firstMetaBg) return uint64_t(g.firstDataBlock) + 1 + i;
  // With meta_bg, each descriptor block lives in the first group of the run it describes.
  uint64_t group = uint64_t(i) * g.descPerBlock;
  uint64_t first = uint64_t(g.firstDataBlock) + group * g.blocksPerGroup;
  // The descriptors follow a superblock copy if the group has one. With 64 per block, i = 2 leads
  // to group 128, which has none under sparse_super, so they take its first block. A group number
  // beyond 32 bits counts as having none, since the cast would cut it to another group.
  return first + (group <= 0xFFFFFFFFull && groupHasSuperblock(sb, uint32_t(group)) ? 1 : 0);
}

std::string featureNames(uint32_t compat, uint32_t incompat, uint32_t roCompat) {
  struct Name {
    // Index into sets and known below: 0 compat, 1 incompat, 2 ro_compat.
    int set;
    uint32_t bit;
    const char* name;
  };
  static const Name names[] = {
      {0, COMPAT_DIR_PREALLOC, "dir_prealloc"}, {0, COMPAT_IMAGIC_INODES, "imagic_inodes"},
      {0, COMPAT_HAS_JOURNAL, "has_journal"}, {0, COMPAT_EXT_ATTR, "ext_attr"},
      {0, COMPAT_RESIZE_INODE, "resize_inode"}, {0, COMPAT_DIR_INDEX, "dir_index"},
      {0, COMPAT_LAZY_BG, "lazy_bg"}, {0, COMPAT_EXCLUDE_INODE, "exclude_inode"},
      {0, COMPAT_EXCLUDE_BITMAP, "exclude_bitmap"}, {0, COMPAT_SPARSE_SUPER2, "sparse_super2"},
      {0, COMPAT_FAST_COMMIT, "fast_commit"}, {0, COMPAT_STABLE_INODES, "stable_inodes"},
      {0, COMPAT_ORPHAN_FILE, "orphan_file"},
      {1, INCOMPAT_COMPRESSION, "compression"}, {1, INCOMPAT_FILETYPE, "filetype"},
      {1, INCOMPAT_RECOVER, "needs_recovery"}, {1, INCOMPAT_JOURNAL_DEV, "journal_dev"},
      {1, INCOMPAT_META_BG, "meta_bg"}, {1, INCOMPAT_EXTENTS, "extent"}, {1, INCOMPAT_64BIT, "64bit"},
      {1, INCOMPAT_MMP, "mmp"}, {1, INCOMPAT_FLEX_BG, "flex_bg"}, {1, INCOMPAT_EA_INODE, "ea_inode"},
      {1, INCOMPAT_DIRDATA, "dirdata"}, {1, INCOMPAT_CSUM_SEED, "metadata_csum_seed"},
      {1, INCOMPAT_LARGEDIR, "large_dir"}, {1, INCOMPAT_INLINE_DATA, "inline_data"},
      {1, INCOMPAT_ENCRYPT, "encrypt"}, {1, INCOMPAT_CASEFOLD, "casefold"},
      {2, RO_COMPAT_SPARSE_SUPER, "sparse_super"}, {2, RO_COMPAT_LARGE_FILE, "large_file"},
      {2, RO_COMPAT_BTREE_DIR, "btree_dir"}, {2, RO_COMPAT_HUGE_FILE, "huge_file"},
      {2, RO_COMPAT_GDT_CSUM, "uninit_bg"}, {2, RO_COMPAT_DIR_NLINK, "dir_nlink"},
      {2, RO_COMPAT_EXTRA_ISIZE, "extra_isize"}, {2, RO_COMPAT_HAS_SNAPSHOT, "snapshot"},
      {2, RO_COMPAT_QUOTA, "quota"}, {2, RO_COMPAT_BIGALLOC, "bigalloc"},
      {2, RO_COMPAT_METADATA_CSUM, "metadata_csum"}, {2, RO_COMPAT_REPLICA, "replica"},
      {2, RO_COMPAT_READONLY, "read-only"}, {2, RO_COMPAT_PROJECT, "project"},
      {2, RO_COMPAT_SHARED_BLOCKS, "shared_blocks"}, {2, RO_COMPAT_VERITY, "verity"},
      {2, RO_COMPAT_ORPHAN_PRESENT, "orphan_present"},
  };
  const uint32_t sets[3] = {compat, incompat, roCompat};
  uint32_t known[3] = {0, 0, 0};
  std::string out;
  for (const Name& n : names) {
    // Collected whether the bit is set or not, so that the loop below reports just the bits with
    // no row in the table. A new feature therefore needs only a new row.
    known[n.set] |= n.bit;
    if (sets[n.set] & n.bit) {
      if (!out.empty()) out += ' ';
      out += n.name;
    }
  }
  static const char* kSetNames[3] = {"compat", "incompat", "ro_compat"};
  for (int s = 0; s < 3; ++s)
    for (int b = 0; b < 32; ++b)
      if ((sets[s] & ~known[s]) & (1u << b)) {
        if (!out.empty()) out += ' ';
        // The number is the bit's position, not its mask: an unlisted incompat bit 0x100000 prints
        // as "unknown_incompat_20".
        out += std::string("unknown_") + kSetNames[s] + "_" + std::to_string(b);
      }
  return out;
}

}  // namespace brelvane::ext4
