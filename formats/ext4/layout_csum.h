#pragma once
// Checksums of ext4 metadata: crc32c for metadata_csum, crc16 for the older gdt_csum
// (uninit_bg). Each function computes the value to store; the caller stores or compares it.
#include <cstddef>
#include <cstdint>

#include "formats/ext4/layout.h"
#include "formats/io/crc32c.h"

namespace brelvane::ext4 {

// CRC-16 (poly 0x8005, reflected) update, as gdt_csum uses it.
uint16_t crc16(uint16_t crc, const void* data, size_t len);

// The file system's checksum seed: s_checksum_seed with metadata_csum_seed, else crc32c(~0, uuid).
uint32_t checksumSeed(const Superblock& sb);
uint32_t superblockChecksum(const Superblock& sb);

// Group descriptor checksum (bg_checksum) for metadata_csum or gdt_csum; 0 when neither.
// `desc` holds descSize bytes; its bg_checksum field is ignored.
uint16_t groupDescChecksum(const Superblock& sb, uint32_t fsSeed, uint32_t group, const uint8_t* desc,
                           uint32_t descSize);

// Per-inode seed for the inode's own blocks (extent tree, directory blocks).
uint32_t inodeChecksumSeed(uint32_t fsSeed, uint32_t ino, uint32_t generation);
// Checksum of a whole on-disk inode (inodeSize bytes); its checksum fields are ignored.
// Only the low 16 bits are stored when the inode has no room for i_checksum_hi.
uint32_t inodeChecksum(uint32_t fsSeed, uint32_t ino, const uint8_t* inode, uint32_t inodeSize);
bool inodeHasChecksumHi(const uint8_t* inode, uint32_t inodeSize);
void storeInodeChecksum(uint8_t* inode, uint32_t inodeSize, uint32_t csum);
bool inodeChecksumMatches(uint32_t fsSeed, uint32_t ino, const uint8_t* inode, uint32_t inodeSize);

// Extent tree block: over the header and eh_max entries; stored in the ExtentTail after them.
uint32_t extentBlockChecksum(uint32_t inodeSeed, const uint8_t* block);
// Directory leaf block with a DirEntryTail in its last 12 bytes.
uint32_t dirBlockChecksum(uint32_t inodeSeed, const uint8_t* block, uint32_t blockSize);
// Hashed directory root or node: `countOffset` is the DxCountLimit's offset in the block;
// the DxTail follows the `limit` entries.
uint32_t dxBlockChecksum(uint32_t inodeSeed, const uint8_t* block, uint32_t countOffset, uint32_t count,
                         const DxTail& tail);
// Block bitmap (blocksPerGroup / 8 bytes) or inode bitmap (inodesPerGroup / 8 bytes).
uint32_t bitmapChecksum(uint32_t fsSeed, const uint8_t* bitmap, uint32_t bytes);
// Extended attribute block at block number `blockNr`; its h_checksum is ignored.
uint32_t xattrBlockChecksum(uint32_t fsSeed, uint64_t blockNr, const uint8_t* block, uint32_t blockSize);

}  // namespace brelvane::ext4
