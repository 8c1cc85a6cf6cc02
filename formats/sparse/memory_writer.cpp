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
    out_.assign(size_t(totalBlocks) * blockSize, 0);
  }
  void write(uint64_t firstBlock, const void* data, uint64_t blockCount) override {
    std::memcpy(at(firstBlock, blockCount), data, size_t(blockCount) * blockSize_);
  }
  void fill(uint64_t firstBlock, uint32_t value, uint64_t blockCount) override {
    uint8_t* p = at(firstBlock, blockCount);
    for (size_t i = 0; i < size_t(blockCount) * blockSize_; i += 4) std::memcpy(p + i, &value, 4);
  }
  void finish() override {}

 private:
  uint8_t* at(uint64_t first, uint64_t count) {
    if (first < next_ || first > totalBlocks_ || count > totalBlocks_ - first)
      throw std::logic_error("block " + std::to_string(first) + " written out of order or past the image");
    next_ = first + count;
    return out_.data() + size_t(first) * blockSize_;
  }
  std::vector<uint8_t>& out_;
  uint32_t blockSize_;
  uint64_t totalBlocks_, next_ = 0;
};

}  // namespace

std::unique_ptr<BlockImageWriter> makeMemoryImageWriter(std::vector<uint8_t>& out, uint32_t blockSize,
                                                        uint64_t totalBlocks) {
  return std::make_unique<MemoryImageWriter>(out, blockSize, totalBlocks);
}

}  // namespace brelvane
