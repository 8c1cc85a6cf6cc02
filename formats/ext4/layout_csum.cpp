/*
 * Each checksum is built by chaining CRC calls, one result starting the next, so separate buffers
 * count as one byte stream. checksumSeed gives the file system seed for group descriptors,
 * bitmaps, attribute blocks and inodes; inodeChecksumSeed narrows it to the one for extent and
 * directory blocks. A stored checksum is zeroed or left out of the stream, which lets the same
 * function serve for writing and verifying.
 */
#include "formats/ext4/layout_csum.h"

#include <array>
#include <cstring>

namespace brelvane::ext4 {

namespace {

std::array<uint16_t, 256> makeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i);
    // The mask is all ones when the low bit is set, else zero, so the polynomial is applied
    // without a branch; entry 1 ends as 0xC0C1.
    for (int k = 0; k < 8; ++k) c = uint16_t((c >> 1) ^ (0xA001 & (0u - (c & 1))));
    t[i] = c;
  }
  return t;
}

// Fed to the CRC in place of a checksum field, so the const input needs no patched copy.
const uint16_t kZero16 = 0;
const uint32_t kZero32 = 0;

}  // namespace

uint16_t crc16(uint16_t crc, const void* data, size_t len) {
  static const std::array<uint16_t, 256> table = makeCrc16Table();
  const auto* p = static_cast<const uint8_t*>(data);
  while (len--) crc = uint16_t((crc >> 8) ^ table[(crc ^ *p++) & 0xFF]);
  return crc;
}

uint32_t checksumSeed(const Superblock& sb) {
  if (sb.s_feature_incompat.get() & INCOMPAT_CSUM_SEED) return sb.s_checksum_seed.get();
  return crc32c(~0u, sb.s_uuid, sizeof sb.s_uuid);
}

// Covers the first 1020 bytes and starts from ~0, not from checksumSeed.
uint32_t superblockChecksum(const Superblock& sb) {
  return crc32c(~0u, &sb, offsetof(Superblock, s_checksum));
}

uint16_t groupDescChecksum(const Superblock& sb, uint32_t fsSeed, uint32_t group, const uint8_t* desc,
                           uint32_t descSize) {
  uint8_t le[4];
  storeLe32(le, group);
  const uint32_t off = offsetof(GroupDesc32, bg_checksum);
  // Tested first, so crc32c is used when both feature bits are set.
  if (sb.s_feature_ro_compat.get() & RO_COMPAT_METADATA_CSUM) {
    uint32_t c = crc32c(fsSeed, le, 4);
    c = crc32c(c, desc, off);
    c = crc32c(c, &kZero16, 2);
    // off is 30, so a 32-byte descriptor has nothing left here and a 64-byte one has 32 bytes.
    if (off + 2 < descSize) c = crc32c(c, desc + off + 2, descSize - off - 2);
    return uint16_t(c & 0xFFFF);
  }
  if (sb.s_feature_ro_compat.get() & RO_COMPAT_GDT_CSUM) {
    // This variant starts from the uuid instead of fsSeed, and skips bg_checksum rather than
    // feeding zeros.
    uint16_t c = crc16(0xFFFF, sb.s_uuid, sizeof sb.s_uuid);
    c = crc16(c, le, 4);
    c = crc16(c, desc, off);
    if ((sb.s_feature_incompat.get() & INCOMPAT_64BIT) && off + 2 < descSize)
      c = crc16(c, desc + off + 2, descSize - off - 2);
    return c;
  }
  return 0;
}

uint32_t inodeChecksumSeed(uint32_t fsSeed, uint32_t ino, uint32_t generation) {
  uint8_t b[4];
  storeLe32(b, ino);
  uint32_t c = crc32c(fsSeed, b, 4);
  storeLe32(b, generation);
  return crc32c(c, b, 4);
}

bool inodeHasChecksumHi(const uint8_t* inode, uint32_t inodeSize) {
  if (inodeSize <= kGoodOldInodeSize) return false;
  uint32_t extra = loadLe16(inode + offsetof(Inode, i_extra_isize));
  // The field ends at byte 132, so i_extra_isize must be at least 4; in a 256-byte inode, a value
  // above 128 overruns the inode and counts as no high half.
  return kGoodOldInodeSize + extra >= offsetof(Inode, i_checksum_hi) + 2 &&
         kGoodOldInodeSize + extra <= inodeSize;
}

uint32_t inodeChecksum(uint32_t fsSeed, uint32_t ino, const uint8_t* inode, uint32_t inodeSize) {
  uint32_t seed = inodeChecksumSeed(fsSeed, ino, loadLe32(inode + offsetof(Inode, i_generation)));
  const uint32_t lo = offsetof(Inode, i_checksum_lo);
  uint32_t c = crc32c(seed, inode, lo);
  c = crc32c(c, &kZero16, 2);
  c = crc32c(c, inode + lo + 2, kGoodOldInodeSize - lo - 2);
  if (inodeSize > kGoodOldInodeSize) {
    const uint32_t hi = offsetof(Inode, i_checksum_hi);
    c = crc32c(c, inode + kGoodOldInodeSize, hi - kGoodOldInodeSize);
    uint32_t off = hi;
    // Without a high half, bytes 130 and 131 are summed as ordinary data.
    if (inodeHasChecksumHi(inode, inodeSize)) {
      c = crc32c(c, &kZero16, 2);
      off += 2;
    }
    c = crc32c(c, inode + off, inodeSize - off);
  }
  return c;
}

// Call after the other fields are final: i_extra_isize decides whether the high half is written,
// and i_generation feeds the seed.
void storeInodeChecksum(uint8_t* inode, uint32_t inodeSize, uint32_t csum) {
  storeLe16(inode + offsetof(Inode, i_checksum_lo), uint16_t(csum));
  if (inodeHasChecksumHi(inode, inodeSize))
    storeLe16(inode + offsetof(Inode, i_checksum_hi), uint16_t(csum >> 16));
}

bool inodeChecksumMatches(uint32_t fsSeed, uint32_t ino, const uint8_t* inode, uint32_t inodeSize) {
  uint32_t c = inodeChecksum(fsSeed, ino, inode, inodeSize);
  uint32_t stored = loadLe16(inode + offsetof(Inode, i_checksum_lo));
  if (inodeHasChecksumHi(inode, inodeSize)) {
    stored |= uint32_t(loadLe16(inode + offsetof(Inode, i_checksum_hi))) << 16;
    return stored == c;
  }
  return stored == (c & 0xFFFF);
}

uint32_t extentBlockChecksum(uint32_t inodeSeed, const uint8_t* block) {
  // Uses eh_max, not eh_entries, so unused slots count too; with 84 slots in a 1 KiB block, 1020
  // bytes are summed and the tail follows.
  uint32_t max = loadLe16(block + offsetof(ExtentHeader, eh_max));
  return crc32c(inodeSeed, block, sizeof(ExtentHeader) + size_t(max) * sizeof(Extent));
}

uint32_t dirBlockChecksum(uint32_t inodeSeed, const uint8_t* block, uint32_t blockSize) {
  return crc32c(inodeSeed, block, blockSize - sizeof(DirEntryTail));
}

uint32_t dxBlockChecksum(uint32_t inodeSeed, const uint8_t* block, uint32_t countOffset, uint32_t count,
                         const DxTail& tail) {
  // count includes the slot that DxCountLimit shares with the first entry: at offset 32 with count
  // 3, 56 bytes are summed. Slots past count are left out.
  uint32_t c = crc32c(inodeSeed, block, countOffset + size_t(count) * sizeof(DxEntry));
  return crc32c(c, &tail, offsetof(DxTail, dt_checksum));
}

uint32_t bitmapChecksum(uint32_t fsSeed, const uint8_t* bitmap, uint32_t bytes) {
  return crc32c(fsSeed, bitmap, bytes);
}

uint32_t xattrBlockChecksum(uint32_t fsSeed, uint64_t blockNr, const uint8_t* block, uint32_t blockSize) {
  uint8_t b[8];
  // Mixing in the block number, low byte first, makes a block copied elsewhere fail to match.
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(blockNr >> (8 * i));
  const uint32_t off = offsetof(XattrBlockHeader, h_checksum);
  uint32_t c = crc32c(fsSeed, b, 8);
  c = crc32c(c, block, off);
  c = crc32c(c, &kZero32, 4);
  return crc32c(c, block + off + 4, blockSize - off - 4);
}

}  // namespace brelvane::ext4
