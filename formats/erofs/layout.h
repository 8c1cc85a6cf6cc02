#pragma once
// EROFS on-disk layout: the superblock at byte 1024, 32- and 64-byte inodes addressed by
// node number (nid), 12-byte directory entries, xattr entries and the index records of
// compressed files, as structs of the little-endian fields in formats/io/le.h.
#include <cstddef>
#include <cstdint>

#include "formats/io/le.h"

namespace brelvane::erofs {

inline constexpr uint64_t kSuperOffset = 1024;
inline constexpr uint32_t kMagic = 0xE0F5E1E2;
inline constexpr uint32_t kNullAddr = 0xFFFFFFFF;  // a hole in block maps and chunk indexes
inline constexpr uint32_t kSlotSize = 32;          // nid * 32 = inode offset in the metadata area

struct RawSuper {
  le32 magic;
  le32 checksum;  // crc32c of the superblock's block from byte 1024, this field zero
  le32 compat;
  uint8_t blkszbits;
  uint8_t extslots;
  le16 rootNid;
  le64 inos;
  le64 buildTime;
  le32 buildNsec;
  le32 blocks;
  le32 metaBlkaddr;
  le32 xattrBlkaddr;
  uint8_t uuid[16];
  uint8_t volumeName[16];
  le32 incompat;
  le16 comprAlgs;  // with INCOMPAT_BIG_PCLUSTER; else the LZ4 window
  le16 extraDevices;
  le16 devtSlotoff;
  uint8_t dirblkbits;
  uint8_t xattrPrefixCount;
  le32 xattrPrefixStart;
  le64 packedNid;
  uint8_t xattrFilterReserved;
  uint8_t reserved[23];
};
static_assert(sizeof(RawSuper) == 128 && offsetof(RawSuper, incompat) == 80 &&
              offsetof(RawSuper, packedNid) == 96);
inline constexpr uint32_t kSuperSize = sizeof(RawSuper);

inline constexpr uint32_t COMPAT_SB_CHKSUM = 0x1, COMPAT_MTIME = 0x2, COMPAT_XATTR_FILTER = 0x4;
inline constexpr uint32_t INCOMPAT_ZERO_PADDING = 0x1, INCOMPAT_BIG_PCLUSTER = 0x2,
                          INCOMPAT_CHUNKED_FILE = 0x4, INCOMPAT_DEVICE_TABLE = 0x8,
                          INCOMPAT_ZTAILPACKING = 0x10, INCOMPAT_FRAGMENTS = 0x20,
                          INCOMPAT_XATTR_PREFIXES = 0x40;
inline constexpr uint32_t kKnownCompat = COMPAT_SB_CHKSUM | COMPAT_MTIME | COMPAT_XATTR_FILTER;

// Inode: i_format bit 0 = extended (64 bytes), bits 1-3 = data layout.
enum Layout : uint32_t {
  FLAT_PLAIN = 0,
  COMPRESSED_FULL = 1,
  FLAT_INLINE = 2,
  COMPRESSED_COMPACT = 3,
  CHUNK_BASED = 4,
};
// i_u: the first block, the compressed block count, the chunk format or the device id.
struct InodeCompact {
  le16 format;
  le16 xattrIcount;
  le16 mode;
  le16 nlink;
  le32 size;
  le32 mtime;  // seconds after the superblock's build time
  le32 u;
  le32 ino;
  le16 uid;
  le16 gid;
  le32 reserved;
};
struct InodeExtended {
  le16 format;
  le16 xattrIcount;
  le16 mode;
  le16 reserved;
  le64 size;
  le32 u;
  le32 ino;
  le32 uid;
  le32 gid;
  le64 mtime;
  le32 mtimeNsec;
  le32 nlink;
  uint8_t reserved2[16];
};
static_assert(sizeof(InodeCompact) == 32 && offsetof(InodeCompact, uid) == 24);
static_assert(sizeof(InodeExtended) == 64 && offsetof(InodeExtended, nlink) == 44);
inline constexpr uint32_t kCompactSize = sizeof(InodeCompact), kExtendedSize = sizeof(InodeExtended);

// Chunk-based files: the low 5 bits of the chunk format are the chunk size above the
// block size; with INDEXES the table holds 8-byte records, else 4-byte block addresses.
inline constexpr uint16_t CHUNK_BLKBITS_MASK = 0x1F, CHUNK_INDEXES = 0x20;
struct ChunkIndex {
  le16 advise;
  le16 deviceId;
  le32 blkaddr;
};
static_assert(sizeof(ChunkIndex) == 8);

// Inline xattrs: a header, shared ids (32 bits each), then entries each followed by its
// name and value, padded to 4 bytes.
struct XattrHeader {
  le32 nameFilter;
  uint8_t sharedCount;
  uint8_t reserved[7];
};
struct XattrEntry {
  uint8_t nameLen;
  uint8_t nameIndex;
  le16 valueSize;
};
static_assert(sizeof(XattrHeader) == 12 && sizeof(XattrEntry) == 4);
inline constexpr uint32_t kXattrHeaderSize = sizeof(XattrHeader), kXattrEntrySize = sizeof(XattrEntry);

struct Dirent {
  le64 nid;
  le16 nameoff;  // from the start of the block
  uint8_t fileType;
  uint8_t reserved;
};
static_assert(sizeof(Dirent) == 12);
inline constexpr uint32_t kDirentSize = sizeof(Dirent);

// Compressed files: a map header at the inode's end rounded to 8, then the indexes.
struct MapHeader {
  le16 reserved;
  le16 idataSize;
  le16 advise;
  uint8_t algorithms;
  uint8_t clusterbits;
};
static_assert(sizeof(MapHeader) == 8);
inline constexpr uint16_t ADVISE_COMPACTED_2B = 0x1, ADVISE_BIG_PCLUSTER_1 = 0x2, ADVISE_BIG_PCLUSTER_2 = 0x4,
                          ADVISE_INLINE_PCLUSTER = 0x8, ADVISE_FRAGMENT_PCLUSTER = 0x10,
                          ADVISE_INTERLACED_PCLUSTER = 0x20;
enum LclusterType : uint32_t { LC_PLAIN = 0, LC_HEAD1 = 1, LC_NONHEAD = 2, LC_HEAD2 = 3 };
inline constexpr uint32_t kD0Cblkcnt = 1u << 11;  // in a non-head record: the pcluster's block count
// A full index: in a non-head record the union holds delta[0], else the block address.
struct FullIndex {
  le16 advise;
  le16 clusterofs;
  le32 blkaddrOrDelta;
};
static_assert(sizeof(FullIndex) == 8);
inline constexpr uint32_t kFullIndexSize = sizeof(FullIndex);
enum Algorithm : uint32_t { ALG_LZ4 = 0, ALG_LZMA = 1, ALG_DEFLATE = 2 };

}  // namespace brelvane::erofs
