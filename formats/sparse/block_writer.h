#pragma once
// Writers of a block image, raw or Android sparse, fed in ascending block order.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brelvane {

// Receives an image's blocks in strictly ascending block order; blocks never mentioned are
// "don't care" (holes in raw output). finish() writes trailers, sets the final size and
// keeps the file; a writer destroyed without finish() removes its output.
class BlockImageWriter {
 public:
  virtual ~BlockImageWriter() = default;
  virtual void write(uint64_t firstBlock, const void* data, uint64_t blockCount) = 0;
  virtual void fill(uint64_t firstBlock, uint32_t value, uint64_t blockCount) = 0;
  // Takes blocks FIRST.. in their turn whose bytes come later, through writeReserved()
  // before finish(): an image's head that describes what follows it. One range per image.
  virtual void reserve(uint64_t firstBlock, uint64_t blockCount) = 0;
  virtual void writeReserved(const void* data) = 0;
  // The image ends after TOTAL blocks: at most the count the writer was made with, at least
  // every block described so far. For an image whose size is known only once it is written.
  virtual void setTotalBlocks(uint64_t totalBlocks) = 0;
  virtual void finish() = 0;
};

// Raw output: a file of totalBlocks*blockSize bytes, zero and unwritten blocks as holes.
std::unique_ptr<BlockImageWriter> makeRawImageWriter(const std::string& path, uint32_t blockSize,
                                                     uint64_t totalBlocks);

// Android sparse output v1.0 (28-byte header, 12-byte chunk headers) with raw, fill and
// don't-care chunks, written progressively. All-zero data blocks become zero-fill chunks.
std::unique_ptr<BlockImageWriter> makeSparseImageWriter(const std::string& path, uint32_t blockSize,
                                                        uint64_t totalBlocks);

// In memory: `out` becomes the whole image at finish(), unwritten blocks zero. Blocks must
// come in ascending order, as they do to the file writers.
std::unique_ptr<BlockImageWriter> makeMemoryImageWriter(std::vector<uint8_t>& out, uint32_t blockSize,
                                                        uint64_t totalBlocks);

}  // namespace brelvane
