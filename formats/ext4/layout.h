#pragma once
// ext2/3/4 on-disk structures, of the fixed-endian fields in formats/io/le.h (the journal
// superblock is big-endian, as jbd2 writes it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/io/le.h"

namespace brelvane::ext4 {

// ---- constants -------------------------------------------------------------------------

inline constexpr uint64_t kSuperblockOffset = 1024;
inline constexpr uint16_t kSuperMagic = 0xEF53;
inline constexpr uint32_t kRootIno = 2;
inline constexpr uint32_t kResizeIno = 7;
inline constexpr uint32_t kJournalIno = 8;
inline constexpr uint32_t kGoodOldFirstIno = 11;
inline constexpr uint32_t kGoodOldInodeSize = 128;
inline constexpr uint32_t kMinBlockLog = 10;  // 1 KiB
inline constexpr uint32_t kMaxBlockLog = 16;  // 64 KiB
inline constexpr uint32_t kNDirBlocks = 12;
inline constexpr uint32_t kIndBlock = 12, kDindBlock = 13, kTindBlock = 14;
inline constexpr uint32_t kInlineDataInBlock = 60;  // bytes of inline data held in i_block
inline constexpr uint32_t kMaxNameLen = 255;

// s_creator_os / s_rev_level / s_state / s_errors
inline constexpr uint32_t kOsLinux = 0;
inline constexpr uint32_t kGoodOldRev = 0, kDynamicRev = 1;
inline constexpr uint16_t kStateValid = 0x0001;  // cleanly unmounted
inline constexpr uint16_t kErrorsContinue = 1;   // on errors: carry on

// Compatible features (s_feature_compat).
inline constexpr uint32_t COMPAT_DIR_PREALLOC = 0x0001;
inline constexpr uint32_t COMPAT_IMAGIC_INODES = 0x0002;
inline constexpr uint32_t COMPAT_HAS_JOURNAL = 0x0004;
inline constexpr uint32_t COMPAT_EXT_ATTR = 0x0008;
inline constexpr uint32_t COMPAT_RESIZE_INODE = 0x0010;
inline constexpr uint32_t COMPAT_DIR_INDEX = 0x0020;
inline constexpr uint32_t COMPAT_LAZY_BG = 0x0040;
inline constexpr uint32_t COMPAT_EXCLUDE_INODE = 0x0080;
inline constexpr uint32_t COMPAT_EXCLUDE_BITMAP = 0x0100;
inline constexpr uint32_t COMPAT_SPARSE_SUPER2 = 0x0200;
inline constexpr uint32_t COMPAT_FAST_COMMIT = 0x0400;
inline constexpr uint32_t COMPAT_STABLE_INODES = 0x0800;
inline constexpr uint32_t COMPAT_ORPHAN_FILE = 0x1000;

// Incompatible features (s_feature_incompat).
inline constexpr uint32_t INCOMPAT_COMPRESSION = 0x0001;
inline constexpr uint32_t INCOMPAT_FILETYPE = 0x0002;
inline constexpr uint32_t INCOMPAT_RECOVER = 0x0004;
inline constexpr uint32_t INCOMPAT_JOURNAL_DEV = 0x0008;
inline constexpr uint32_t INCOMPAT_META_BG = 0x0010;
inline constexpr uint32_t INCOMPAT_EXTENTS = 0x0040;
inline constexpr uint32_t INCOMPAT_64BIT = 0x0080;
inline constexpr uint32_t INCOMPAT_MMP = 0x0100;
inline constexpr uint32_t INCOMPAT_FLEX_BG = 0x0200;
inline constexpr uint32_t INCOMPAT_EA_INODE = 0x0400;
inline constexpr uint32_t INCOMPAT_DIRDATA = 0x1000;
inline constexpr uint32_t INCOMPAT_CSUM_SEED = 0x2000;
inline constexpr uint32_t INCOMPAT_LARGEDIR = 0x4000;
inline constexpr uint32_t INCOMPAT_INLINE_DATA = 0x8000;
inline constexpr uint32_t INCOMPAT_ENCRYPT = 0x10000;
inline constexpr uint32_t INCOMPAT_CASEFOLD = 0x20000;

// Read-only compatible features (s_feature_ro_compat).
inline constexpr uint32_t RO_COMPAT_SPARSE_SUPER = 0x0001;
inline constexpr uint32_t RO_COMPAT_LARGE_FILE = 0x0002;
inline constexpr uint32_t RO_COMPAT_BTREE_DIR = 0x0004;
inline constexpr uint32_t RO_COMPAT_HUGE_FILE = 0x0008;
inline constexpr uint32_t RO_COMPAT_GDT_CSUM = 0x0010;
inline constexpr uint32_t RO_COMPAT_DIR_NLINK = 0x0020;
inline constexpr uint32_t RO_COMPAT_EXTRA_ISIZE = 0x0040;
inline constexpr uint32_t RO_COMPAT_HAS_SNAPSHOT = 0x0080;
inline constexpr uint32_t RO_COMPAT_QUOTA = 0x0100;
inline constexpr uint32_t RO_COMPAT_BIGALLOC = 0x0200;
inline constexpr uint32_t RO_COMPAT_METADATA_CSUM = 0x0400;
inline constexpr uint32_t RO_COMPAT_REPLICA = 0x0800;
inline constexpr uint32_t RO_COMPAT_READONLY = 0x1000;
inline constexpr uint32_t RO_COMPAT_PROJECT = 0x2000;
inline constexpr uint32_t RO_COMPAT_SHARED_BLOCKS = 0x4000;
inline constexpr uint32_t RO_COMPAT_VERITY = 0x8000;
inline constexpr uint32_t RO_COMPAT_ORPHAN_PRESENT = 0x10000;

// Inode flags (i_flags).
inline constexpr uint32_t INODE_SECRM = 0x1;
inline constexpr uint32_t INODE_UNRM = 0x2;
inline constexpr uint32_t INODE_COMPR = 0x4;
inline constexpr uint32_t INODE_SYNC = 0x8;
inline constexpr uint32_t INODE_IMMUTABLE = 0x10;
inline constexpr uint32_t INODE_APPEND = 0x20;
inline constexpr uint32_t INODE_NODUMP = 0x40;
inline constexpr uint32_t INODE_NOATIME = 0x80;
inline constexpr uint32_t INODE_ENCRYPT = 0x800;
inline constexpr uint32_t INODE_INDEX = 0x1000;
inline constexpr uint32_t INODE_IMAGIC = 0x2000;
inline constexpr uint32_t INODE_JOURNAL_DATA = 0x4000;
inline constexpr uint32_t INODE_NOTAIL = 0x8000;
inline constexpr uint32_t INODE_DIRSYNC = 0x10000;
inline constexpr uint32_t INODE_TOPDIR = 0x20000;
inline constexpr uint32_t INODE_HUGE_FILE = 0x40000;
inline constexpr uint32_t INODE_EXTENTS = 0x80000;
inline constexpr uint32_t INODE_VERITY = 0x100000;
inline constexpr uint32_t INODE_EA_INODE = 0x200000;
inline constexpr uint32_t INODE_DAX = 0x2000000;
inline constexpr uint32_t INODE_INLINE_DATA = 0x10000000;
inline constexpr uint32_t INODE_PROJINHERIT = 0x20000000;
inline constexpr uint32_t INODE_CASEFOLD = 0x40000000;
// Flags an unpack/repack keeps: those a user sets (chattr), and encrypt, since encrypted
// names, contents and link targets travel as stored. The rest describe the layout.
inline constexpr uint32_t kUserKeptInodeFlags = INODE_SECRM | INODE_UNRM | INODE_SYNC | INODE_IMMUTABLE |
                                                INODE_APPEND | INODE_NODUMP | INODE_NOATIME | INODE_ENCRYPT |
                                                INODE_DIRSYNC | INODE_TOPDIR | INODE_PROJINHERIT;

// i_mode.
inline constexpr uint16_t S_IFMT_ = 0xF000;
inline constexpr uint16_t S_IFSOCK_ = 0xC000;
inline constexpr uint16_t S_IFLNK_ = 0xA000;
inline constexpr uint16_t S_IFREG_ = 0x8000;
inline constexpr uint16_t S_IFBLK_ = 0x6000;
inline constexpr uint16_t S_IFDIR_ = 0x4000;
inline constexpr uint16_t S_IFCHR_ = 0x2000;
inline constexpr uint16_t S_IFIFO_ = 0x1000;
inline constexpr uint16_t kPermMask = 07777;

// Directory entry file types.
inline constexpr uint8_t FT_UNKNOWN = 0, FT_REG_FILE = 1, FT_DIR = 2, FT_CHRDEV = 3, FT_BLKDEV = 4,
                         FT_FIFO = 5, FT_SOCK = 6, FT_SYMLINK = 7;
inline constexpr uint8_t kDirTailFileType = 0xDE;

// Group descriptor flags (bg_flags).
inline constexpr uint16_t BG_INODE_UNINIT = 0x1, BG_BLOCK_UNINIT = 0x2, BG_INODE_ZEROED = 0x4;

// Superblock s_flags.
inline constexpr uint32_t SB_FLAG_SIGNED_HASH = 0x1, SB_FLAG_UNSIGNED_HASH = 0x2, SB_FLAG_TEST_FS = 0x4;

// Directory hash versions.
inline constexpr uint8_t HASH_LEGACY = 0, HASH_HALF_MD4 = 1, HASH_TEA = 2, HASH_LEGACY_UNSIGNED = 3,
                         HASH_HALF_MD4_UNSIGNED = 4, HASH_TEA_UNSIGNED = 5, HASH_SIPHASH = 6;

inline constexpr uint16_t kExtentMagic = 0xF30A;
inline constexpr uint16_t kExtentInitMaxLen = 32768;  // ee_len above this marks an unwritten extent
inline constexpr uint32_t kXattrMagic = 0xEA020000;
inline constexpr uint32_t kJournalMagic = 0xC03B3998;
inline constexpr uint32_t kCrc32cChecksumType = 1;  // s_checksum_type

// ---- superblock --------------------------------------------------------------------------

struct Superblock {
  le32 s_inodes_count;
  le32 s_blocks_count_lo;
  le32 s_r_blocks_count_lo;
  le32 s_free_blocks_count_lo;
  le32 s_free_inodes_count;
  le32 s_first_data_block;  // 1 for 1 KiB blocks, else 0
  le32 s_log_block_size;    // block size = 1024 << this
  le32 s_log_cluster_size;
  le32 s_blocks_per_group;
  le32 s_clusters_per_group;
  le32 s_inodes_per_group;
  le32 s_mtime;
  le32 s_wtime;
  le16 s_mnt_count;
  le16 s_max_mnt_count;
  le16 s_magic;  // 0xEF53
  le16 s_state;
  le16 s_errors;
  le16 s_minor_rev_level;
  le32 s_lastcheck;
  le32 s_checkinterval;
  le32 s_creator_os;
  le32 s_rev_level;  // 0 = fixed 128-byte inodes, first inode 11
  le16 s_def_resuid;
  le16 s_def_resgid;
  le32 s_first_ino;
  le16 s_inode_size;
  le16 s_block_group_nr;
  le32 s_feature_compat;
  le32 s_feature_incompat;
  le32 s_feature_ro_compat;
  uint8_t s_uuid[16];
  char s_volume_name[16];
  char s_last_mounted[64];
  le32 s_algorithm_usage_bitmap;
  uint8_t s_prealloc_blocks;
  uint8_t s_prealloc_dir_blocks;
  le16 s_reserved_gdt_blocks;
  uint8_t s_journal_uuid[16];
  le32 s_journal_inum;
  le32 s_journal_dev;
  le32 s_last_orphan;
  le32 s_hash_seed[4];
  uint8_t s_def_hash_version;
  uint8_t s_jnl_backup_type;
  le16 s_desc_size;  // group descriptor size with 64bit (>= 64), else 32
  le32 s_default_mount_opts;
  le32 s_first_meta_bg;
  le32 s_mkfs_time;
  le32 s_jnl_blocks[17];
  le32 s_blocks_count_hi;
  le32 s_r_blocks_count_hi;
  le32 s_free_blocks_count_hi;
  le16 s_min_extra_isize;
  le16 s_want_extra_isize;
  le32 s_flags;
  le16 s_raid_stride;
  le16 s_mmp_interval;
  le64 s_mmp_block;
  le32 s_raid_stripe_width;
  uint8_t s_log_groups_per_flex;
  uint8_t s_checksum_type;  // 1 = crc32c
  uint8_t s_encryption_level;
  uint8_t s_reserved_pad;
  le64 s_kbytes_written;
  le32 s_snapshot_inum;
  le32 s_snapshot_id;
  le64 s_snapshot_r_blocks_count;
  le32 s_snapshot_list;
  le32 s_error_count;
  le32 s_first_error_time;
  le32 s_first_error_ino;
  le64 s_first_error_block;
  uint8_t s_first_error_func[32];
  le32 s_first_error_line;
  le32 s_last_error_time;
  le32 s_last_error_ino;
  le32 s_last_error_line;
  le64 s_last_error_block;
  uint8_t s_last_error_func[32];
  uint8_t s_mount_opts[64];
  le32 s_usr_quota_inum;
  le32 s_grp_quota_inum;
  le32 s_overhead_clusters;
  le32 s_backup_bgs[2];
  uint8_t s_encrypt_algos[4];
  uint8_t s_encrypt_pw_salt[16];
  le32 s_lpf_ino;
  le32 s_prj_quota_inum;
  le32 s_checksum_seed;  // with INCOMPAT_CSUM_SEED: crc32c(~0, uuid)
  uint8_t s_wtime_hi;
  uint8_t s_mtime_hi;
  uint8_t s_mkfs_time_hi;
  uint8_t s_lastcheck_hi;
  uint8_t s_first_error_time_hi;
  uint8_t s_last_error_time_hi;
  uint8_t s_first_error_errcode;
  uint8_t s_last_error_errcode;
  le16 s_encoding;
  le16 s_encoding_flags;
  le32 s_orphan_file_inum;
  le32 s_reserved[94];
  le32 s_checksum;  // crc32c of the bytes before it
};
static_assert(sizeof(Superblock) == 1024);
static_assert(offsetof(Superblock, s_feature_compat) == 0x5C);
static_assert(offsetof(Superblock, s_desc_size) == 0xFE);
static_assert(offsetof(Superblock, s_blocks_count_hi) == 0x150);
static_assert(offsetof(Superblock, s_log_groups_per_flex) == 0x174);
static_assert(offsetof(Superblock, s_checksum_seed) == 0x270);
static_assert(offsetof(Superblock, s_checksum) == 0x3FC);

// ---- group descriptor --------------------------------------------------------------------

struct GroupDesc32 {
  le32 bg_block_bitmap_lo;
  le32 bg_inode_bitmap_lo;
  le32 bg_inode_table_lo;
  le16 bg_free_blocks_count_lo;
  le16 bg_free_inodes_count_lo;
  le16 bg_used_dirs_count_lo;
  le16 bg_flags;
  le32 bg_exclude_bitmap_lo;
  le16 bg_block_bitmap_csum_lo;
  le16 bg_inode_bitmap_csum_lo;
  le16 bg_itable_unused_lo;
  le16 bg_checksum;
};
static_assert(sizeof(GroupDesc32) == 32);

struct GroupDesc64 {  // the 32-byte descriptor followed by the high halves
  le32 bg_block_bitmap_lo;
  le32 bg_inode_bitmap_lo;
  le32 bg_inode_table_lo;
  le16 bg_free_blocks_count_lo;
  le16 bg_free_inodes_count_lo;
  le16 bg_used_dirs_count_lo;
  le16 bg_flags;
  le32 bg_exclude_bitmap_lo;
  le16 bg_block_bitmap_csum_lo;
  le16 bg_inode_bitmap_csum_lo;
  le16 bg_itable_unused_lo;
  le16 bg_checksum;
  le32 bg_block_bitmap_hi;
  le32 bg_inode_bitmap_hi;
  le32 bg_inode_table_hi;
  le16 bg_free_blocks_count_hi;
  le16 bg_free_inodes_count_hi;
  le16 bg_used_dirs_count_hi;
  le16 bg_itable_unused_hi;
  le32 bg_exclude_bitmap_hi;
  le16 bg_block_bitmap_csum_hi;
  le16 bg_inode_bitmap_csum_hi;
  le32 bg_reserved;
};
static_assert(sizeof(GroupDesc64) == 64 && offsetof(GroupDesc64, bg_block_bitmap_hi) == 32);
inline constexpr uint32_t kGroupDescSize32 = 32, kGroupDescSize64 = 64, kMaxGroupDescSize = 1024;

// ---- inode -------------------------------------------------------------------------------

struct Inode {
  le16 i_mode;
  le16 i_uid;
  le32 i_size_lo;
  le32 i_atime;
  le32 i_ctime;
  le32 i_mtime;
  le32 i_dtime;
  le16 i_gid;
  le16 i_links_count;
  le32 i_blocks_lo;
  le32 i_flags;
  le32 i_version_lo;    // osd1
  uint8_t i_block[60];  // block map, extent tree root, inline data or fast symlink
  le32 i_generation;
  le32 i_file_acl_lo;
  le32 i_size_high;
  le32 i_obso_faddr;
  le16 i_blocks_high;  // osd2 (Linux)
  le16 i_file_acl_high;
  le16 i_uid_high;
  le16 i_gid_high;
  le16 i_checksum_lo;
  le16 i_reserved;
  // Beyond the first 128 bytes, valid up to 128 + i_extra_isize:
  le16 i_extra_isize;
  le16 i_checksum_hi;
  le32 i_ctime_extra;  // bits 0-1 epoch, 2-31 nanoseconds
  le32 i_mtime_extra;
  le32 i_atime_extra;
  le32 i_crtime;
  le32 i_crtime_extra;
  le32 i_version_hi;
  le32 i_projid;
};
static_assert(sizeof(Inode) == 160);
static_assert(offsetof(Inode, i_block) == 0x28);
static_assert(offsetof(Inode, i_extra_isize) == 128);
// Offset of the end of each extra field; a field exists when 128 + i_extra_isize reaches it.
inline constexpr uint32_t fieldEnd(size_t offset, size_t size) { return uint32_t(offset + size); }

// Seconds and nanoseconds of a timestamp with its extra word.
inline int64_t timeSeconds(uint32_t lo, uint32_t extra) {
  return int64_t(int32_t(lo)) + (int64_t(extra & 3) << 32);
}
inline uint32_t timeNanos(uint32_t extra) { return extra >> 2; }
inline uint32_t encodeTimeExtra(int64_t seconds, uint32_t nanos) {
  return uint32_t(((seconds - int64_t(int32_t(uint32_t(seconds)))) >> 32) & 3) | (nanos << 2);
}

// ---- extents -----------------------------------------------------------------------------

struct ExtentHeader {
  le16 eh_magic;  // 0xF30A
  le16 eh_entries;
  le16 eh_max;
  le16 eh_depth;  // 0 = entries are leaves
  le32 eh_generation;
};
struct ExtentIndex {
  le32 ei_block;    // first logical block covered
  le32 ei_leaf_lo;  // block of the next level
  le16 ei_leaf_hi;
  le16 ei_unused;
};
struct Extent {
  le32 ee_block;  // first logical block
  le16 ee_len;    // > 32768: unwritten, length ee_len - 32768
  le16 ee_start_hi;
  le32 ee_start_lo;
};
struct ExtentTail {
  le32 et_checksum;  // after eh_max entries in a tree block
};
static_assert(sizeof(ExtentHeader) == 12 && sizeof(ExtentIndex) == 12 && sizeof(Extent) == 12);
static_assert(sizeof(ExtentTail) == 4);
inline constexpr uint32_t kMaxExtentDepth = 5;

// ---- directories -------------------------------------------------------------------------

struct DirEntry2 {
  le32 inode;
  le16 rec_len;
  uint8_t name_len;
  uint8_t file_type;
  // name follows, not NUL-terminated; entries are padded to 4 bytes
};
static_assert(sizeof(DirEntry2) == 8);
inline constexpr uint32_t dirRecLen(uint32_t nameLen) { return (8 + nameLen + 3) & ~3u; }
// rec_len stores 65536 as 0 (or 65535) for 64 KiB blocks.
inline uint32_t decodeRecLen(uint16_t v, uint32_t blockSize) {
  if (blockSize >= 65536 && (v == 65535 || v == 0)) return blockSize;
  return v;
}

struct DirEntryTail {  // last 12 bytes of a leaf block with metadata_csum
  le32 det_reserved_zero1;
  le16 det_rec_len;  // 12
  uint8_t det_reserved_zero2;
  uint8_t det_reserved_ft;  // 0xDE
  le32 det_checksum;
};
static_assert(sizeof(DirEntryTail) == 12);

struct DxRootInfo {
  le32 reserved_zero;
  uint8_t hash_version;
  uint8_t info_length;  // 8
  uint8_t indirect_levels;
  uint8_t unused_flags;
};
struct DxCountLimit {
  le16 limit;
  le16 count;
};
struct DxEntry {
  le32 hash;
  le32 block;  // logical block within the directory
};
struct DxRoot {   // block 0 of a hashed directory
  DirEntry2 dot;  // rec_len 12
  uint8_t dot_name[4];
  DirEntry2 dotdot;  // rec_len block size - 12
  uint8_t dotdot_name[4];
  DxRootInfo info;
  DxCountLimit countlimit;  // shares bytes with the first entry's hash
  le32 block;               // first entry's block
};
struct DxNode {  // inner block: an empty dir entry over the whole block
  DirEntry2 fake;
  DxCountLimit countlimit;
  le32 block;
};
struct DxTail {
  le32 dt_reserved;
  le32 dt_checksum;
};
static_assert(sizeof(DxRootInfo) == 8 && sizeof(DxCountLimit) == 4 && sizeof(DxEntry) == 8);
static_assert(sizeof(DxRoot) == 40 && sizeof(DxNode) == 16 && sizeof(DxTail) == 8);
static_assert(offsetof(DxRoot, countlimit) == 32);

// ---- extended attributes -----------------------------------------------------------------

struct XattrBlockHeader {
  le32 h_magic;  // 0xEA020000
  le32 h_refcount;
  le32 h_blocks;  // 1
  le32 h_hash;
  le32 h_checksum;
  le32 h_reserved[3];
};
struct XattrIbodyHeader {  // at 128 + i_extra_isize inside a large inode
  le32 h_magic;
};
struct XattrEntry {
  uint8_t e_name_len;
  uint8_t e_name_index;  // prefix, see xattrPrefix()
  le16 e_value_offs;     // from the block start, or from the first in-inode entry
  le32 e_value_inum;     // ea_inode: inode holding the value
  le32 e_value_size;
  le32 e_hash;
  // name follows; entries padded to 4 bytes; a zero 4-byte word ends the list
};
static_assert(sizeof(XattrBlockHeader) == 32 && sizeof(XattrIbodyHeader) == 4 && sizeof(XattrEntry) == 16);
inline constexpr uint32_t xattrEntryLen(uint32_t nameLen) { return (16 + nameLen + 3) & ~3u; }
inline constexpr uint32_t xattrValueLen(uint32_t size) { return (size + 3) & ~3u; }

inline constexpr uint8_t XATTR_INDEX_USER = 1, XATTR_INDEX_POSIX_ACL_ACCESS = 2,
                         XATTR_INDEX_POSIX_ACL_DEFAULT = 3, XATTR_INDEX_TRUSTED = 4, XATTR_INDEX_LUSTRE = 5,
                         XATTR_INDEX_SECURITY = 6, XATTR_INDEX_SYSTEM = 7, XATTR_INDEX_RICHACL = 8,
                         XATTR_INDEX_ENCRYPTION = 9;

// ---- jbd2 journal (big-endian) -----------------------------------------------------------

struct JournalHeader {
  be32 h_magic;      // 0xC03B3998
  be32 h_blocktype;  // 3 = superblock v1, 4 = superblock v2
  be32 h_sequence;
};
struct JournalSuperblock {
  JournalHeader s_header;
  be32 s_blocksize;
  be32 s_maxlen;  // blocks in the journal
  be32 s_first;   // first log block
  be32 s_sequence;
  be32 s_start;  // 0 = clean
  be32 s_errno;
  be32 s_feature_compat;
  be32 s_feature_incompat;
  be32 s_feature_ro_compat;
  uint8_t s_uuid[16];
  be32 s_nr_users;
  be32 s_dynsuper;
  be32 s_max_transaction;
  be32 s_max_trans_data;
  uint8_t s_checksum_type;
  uint8_t s_padding2[3];
  be32 s_num_fc_blks;
  be32 s_head;
  be32 s_padding[40];
  be32 s_checksum;
  uint8_t s_users[16 * 48];
};
static_assert(sizeof(JournalHeader) == 12 && sizeof(JournalSuperblock) == 1024);
inline constexpr uint32_t JBD2_SUPERBLOCK_V1 = 3, JBD2_SUPERBLOCK_V2 = 4;

}  // namespace brelvane::ext4
