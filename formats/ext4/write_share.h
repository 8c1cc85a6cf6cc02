#pragma once
// Finding identical data blocks, so an image with the shared_blocks feature stores each
// distinct block once. Blocks are found by a 64-bit hash and shared only after their bytes
// compare equal. The index holds a bounded number of blocks: once full, later blocks are
// still matched against it but no longer added.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace brelvane::ext4 {

uint64_t blockHash(const uint8_t* data, size_t size);

struct BlockRef {
  uint32_t ino = 0;      // the inode that stores the block
  uint32_t logical = 0;  // its block number within that file
};

class SharedBlockIndex {
 public:
  // Reads the stored block `ref` into `out` (blockSize bytes) to confirm a match.
  using ReadBack = std::function<void(BlockRef ref, uint8_t* out)>;

  SharedBlockIndex(uint32_t blockSize, size_t maxBlocks, ReadBack readBack);

  // The earlier block with the same bytes as `block`; otherwise records `block` as `here`
  // (while there is room) and returns nothing.
  std::optional<BlockRef> findOrAdd(const uint8_t* block, BlockRef here);

  size_t blocks() const { return used_; }
  size_t memoryBytes() const { return slots_.capacity() * sizeof(Slot) + scratch_.capacity(); }

 private:
  struct Slot {
    uint64_t hash;
    BlockRef ref;  // ino 0: an empty slot
  };
  void grow();

  uint32_t blockSize_;
  size_t maxBlocks_, used_ = 0;
  ReadBack readBack_;
  std::vector<Slot> slots_;
  std::vector<uint8_t> scratch_;
};

}  // namespace brelvane::ext4
