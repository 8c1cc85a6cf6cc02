#pragma once
// EROFS on-disk layout: the superblock at byte 1024, 32- and 64-byte inodes addressed by
// node number (nid), 12-byte directory entries, xattr entries and the index records of
// compressed files. All fields are little-endian; fields are read by offset.
#include <cstdint>
#include <cstring>

namespace brelvane::erofs {

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

inline constexpr uint64_t kSuperOffset = 1024;
inline constexpr uint32_t kMagic = 0xE0F5E1E2;
inline constexpr uint32_t kSuperSize = 128;
inline constexpr uint32_t kNullAddr = 0xFFFFFFFF;  // a hole in block maps and chunk indexes
inline constexpr uint32_t kSlotSize = 32;           // nid * 32 = inode offset in the metadata area

// Superblock field offsets.
enum SuperField : uint32_t {
  SB_MAGIC = 0, SB_CHECKSUM = 4, SB_COMPAT = 8, SB_BLKSZBITS = 12, SB_EXTSLOTS = 13, SB_ROOT_NID = 14,
  SB_INOS = 16, SB_BUILD_TIME = 24, SB_BUILD_NSEC = 32, SB_BLOCKS = 36, SB_META_BLKADDR = 40,
  SB_XATTR_BLKADDR = 44, SB_UUID = 48, SB_VOLUME_NAME = 64, SB_INCOMPAT = 80, SB_COMPR_ALGS = 84,
  SB_EXTRA_DEVICES = 86, SB_DIRBLKBITS = 90, SB_PACKED_NID = 96,
};

inline constexpr uint32_t COMPAT_SB_CHKSUM = 0x1, COMPAT_MTIME = 0x2, COMPAT_XATTR_FILTER = 0x4;
inline constexpr uint32_t INCOMPAT_ZERO_PADDING = 0x1, INCOMPAT_BIG_PCLUSTER = 0x2, INCOMPAT_CHUNKED_FILE = 0x4,
                          INCOMPAT_DEVICE_TABLE = 0x8, INCOMPAT_ZTAILPACKING = 0x10, INCOMPAT_FRAGMENTS = 0x20,
                          INCOMPAT_XATTR_PREFIXES = 0x40;
inline constexpr uint32_t kKnownCompat = COMPAT_SB_CHKSUM | COMPAT_MTIME | COMPAT_XATTR_FILTER;

// Inode: i_format bit 0 = extended (64 bytes), bits 1-3 = data layout.
enum Layout : uint32_t {
  FLAT_PLAIN = 0, COMPRESSED_FULL = 1, FLAT_INLINE = 2, COMPRESSED_COMPACT = 3, CHUNK_BASED = 4,
};
inline constexpr uint32_t kCompactSize = 32, kExtendedSize = 64;

// Chunk-based files: the low 5 bits of the chunk format are the chunk size above the
// block size; with INDEXES the table holds 8-byte records, else 4-byte block addresses.
inline constexpr uint16_t CHUNK_BLKBITS_MASK = 0x1F, CHUNK_INDEXES = 0x20;

// Inline xattrs: a 12-byte header (shared count at byte 4), shared ids, then entries of
// {name length, name index, value size (16 bits)}, name, value, padded to 4 bytes.
inline constexpr uint32_t kXattrHeaderSize = 12, kXattrEntrySize = 4;

// Directory entries: nid (64), name offset (16), file type, reserved.
inline constexpr uint32_t kDirentSize = 12;

// Compressed files: an 8-byte map header at the inode's end rounded to 8, then the indexes.
inline constexpr uint16_t ADVISE_COMPACTED_2B = 0x1, ADVISE_BIG_PCLUSTER_1 = 0x2, ADVISE_BIG_PCLUSTER_2 = 0x4,
                          ADVISE_INLINE_PCLUSTER = 0x8, ADVISE_FRAGMENT_PCLUSTER = 0x10,
                          ADVISE_INTERLACED_PCLUSTER = 0x20;
enum LclusterType : uint32_t { LC_PLAIN = 0, LC_HEAD1 = 1, LC_NONHEAD = 2, LC_HEAD2 = 3 };
inline constexpr uint32_t kD0Cblkcnt = 1u << 11;  // in a non-head record: the pcluster's block count
inline constexpr uint32_t kFullIndexSize = 8;
enum Algorithm : uint32_t { ALG_LZ4 = 0, ALG_LZMA = 1, ALG_DEFLATE = 2 };

}  // namespace brelvane::erofs
