/*
 * Builds a raw block image in a caller's byte vector. Blocks must arrive in ascending order,
 * because each call passes through one position check that also grows the vector. Growing adds
 * zero bytes, so skipped blocks read as zeros. One range may be reserved on the way and filled in
 * later, and finish() pads the result to its full length.
 */
#include <cstring>
#include <stdexcept>
#include <vector>

#include "formats/sparse/block_writer.h"

namespace brelvane {

namespace {

class MemoryImageWriter : public BlockImageWriter {
 public:
  MemoryImageWriter(std::vector<uint8_t>& out, uint32_t blockSize, uint64_t totalBlocks)
      : out_(out), blockSize_(blockSize), totalBlocks_(totalBlocks) {
    out_.clear();
  }
  void write(uint64_t firstBlock, const void* data, uint64_t blockCount) override {
    std::memcpy(at(firstBlock, blockCount), data, size_t(blockCount) * blockSize_);
  }
  void fill(uint64_t firstBlock, uint32_t value, uint64_t blockCount) override {
    uint8_t* p = at(firstBlock, blockCount);
    for (size_t i = 0; i < size_t(blockCount) * blockSize_; i += 4) std::memcpy(p + i, &value, 4);
  }
  void reserve(uint64_t firstBlock, uint64_t blockCount) override {
    // One reservation per image: a second throws whether the first is still pending or already
    // written.
    if (reservedCount_ || reservedDone_) throw std::logic_error("a second range of blocks reserved");
    at(firstBlock, blockCount);
    reservedFirst_ = firstBlock, reservedCount_ = blockCount;
  }
  void writeReserved(const void* data) override {
    if (!reservedCount_) throw std::logic_error("reserved blocks written without a reservation");
    // The address is computed again here, since writes made after reserve() may have moved the
    // vector's storage.
    std::memcpy(out_.data() + size_t(reservedFirst_) * blockSize_, data, size_t(reservedCount_) * blockSize_);
    reservedCount_ = 0, reservedDone_ = true;
  }
  void setTotalBlocks(uint64_t totalBlocks) override {
    // The total can only shrink, and not below the blocks already handed out.
    if (totalBlocks > totalBlocks_ || totalBlocks < next_)
      throw std::logic_error("image of " + std::to_string(totalBlocks) + " blocks after " +
                             std::to_string(next_) + " were written");
    totalBlocks_ = totalBlocks;
  }
  void finish() override {
    if (reservedCount_) throw std::logic_error("reserved blocks were never written");
    out_.resize(size_t(totalBlocks_) * blockSize_);
  }

 private:
  uint8_t* at(uint64_t first, uint64_t count) {
    // Testing first against the total before subtracting keeps totalBlocks_ - first from wrapping.
    if (first < next_ || first > totalBlocks_ || count > totalBlocks_ - first)
      throw std::logic_error("block " + std::to_string(first) + " written out of order or past the image");
    next_ = first + count;
    // With 4096-byte blocks, 2 blocks at block 3 grow an empty vector to 20480 bytes and return
    // offset 12288.
    if (out_.size() < size_t(next_) * blockSize_) out_.resize(size_t(next_) * blockSize_);
    return out_.data() + size_t(first) * blockSize_;
  }
  std::vector<uint8_t>& out_;
  uint32_t blockSize_;
  uint64_t totalBlocks_, next_ = 0;
  uint64_t reservedFirst_ = 0, reservedCount_ = 0;
  bool reservedDone_ = false;
};

}  // namespace

std::unique_ptr<BlockImageWriter> makeMemoryImageWriter(std::vector<uint8_t>& out, uint32_t blockSize,
                                                        uint64_t totalBlocks) {
  return std::make_unique<MemoryImageWriter>(out, blockSize, totalBlocks);
}

}  // namespace brelvane
