/*
 * Passes each run of blocks to a claims record and decides what a repeat means: a fault in an
 * ordinary image, a charge against the copy budget in one with shared_blocks.
 */
#include "formats/ext4/read_claims.h"

namespace brelvane::ext4 {

BlockClaims::BlockClaims(const Reader& fs)
    : fs_(fs),
      shared_(fs.geo().roCompat & RO_COMPAT_SHARED_BLOCKS),
      claims_(fs.geo().blockCount * kSharedCopiesPerFsSize) {}

// An image of 1000 blocks gives 1000, or 5000 when blocks may be shared; a sum past 64 bits
// becomes UINT64_MAX.
uint64_t BlockClaims::mostBlocksRead(const Reader& fs) {
  const uint64_t n = fs.geo().blockCount;
  if (!(fs.geo().roCompat & RO_COMPAT_SHARED_BLOCKS)) return n;
  uint64_t copies = 0;
  if (__builtin_mul_overflow(n, kSharedCopiesPerFsSize, &copies) || copies > UINT64_MAX - n)
    return UINT64_MAX;
  return n + copies;
}

void BlockClaims::claim(uint32_t ino, uint64_t first, uint64_t count) {
  const fstree::Claims::Repeat r = claims_.claim(ino, first, count);
  if (r.units == 0) return;
  if (!shared_)
    fs_.fault("inode " + std::to_string(ino) + ": block " + std::to_string(r.first) +
              " also belongs to inode " + std::to_string(r.otherId) +
              ", and the image does not say blocks are shared (shared_blocks)");
  // Only the repeated blocks are charged, not the whole run.
  if (!claims_.spend(r.units))
    fs_.fault("inode " + std::to_string(ino) + ": copies of shared blocks would pass " +
              std::to_string(kSharedCopiesPerFsSize) + " times the file system's size; the image is damaged");
}

}  // namespace brelvane::ext4
