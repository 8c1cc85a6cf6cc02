#pragma once
// The blocks files and folders were found to use while extracting. A block used by two of
// them is a damaged image, unless the image says its blocks may be shared (shared_blocks,
// as deduplicating packers write); then every file still gets its own copy, but the copies
// may add up to no more than a few times the file system's size.
#include <cstdint>
#include "formats/ext4/read_fs.h"
#include "formats/fstree/claims.h"

namespace brelvane::ext4 {

class BlockClaims {
 public:
  explicit BlockClaims(const Reader& fs);
  // Blocks FIRST..FIRST+COUNT-1 read for inode INO. Throws FormatError naming INO when one
  // belongs to another inode and may not, or when shared copies pass the bound.
  void claim(uint32_t ino, uint64_t first, uint64_t count);

  static constexpr uint64_t kSharedCopiesPerFsSize = 4;
  // The most blocks an extraction of FS reads through its claims: each block once, and where
  // blocks may be shared, the copies the budget pays for.
  static uint64_t mostBlocksRead(const Reader& fs);

 private:
  const Reader& fs_;
  bool shared_;
  fstree::Claims claims_;  // in blocks; the budget is the blocks that may be copied again
};

}  // namespace brelvane::ext4
