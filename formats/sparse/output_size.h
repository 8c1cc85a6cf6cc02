#pragma once
// What an image output will take on disk, known before its first block is written, so a
// target without room is refused before anything is made.
#include <cstdint>
#include <vector>

namespace brelvane {

// Blocks an image writer will be fed, in ascending order: data, or a fill of `value`.
struct BlockSpan {
  uint64_t first, count;
  bool fill = false;
  uint32_t value = 0;
};

// At most the bytes raw output takes on a file system that allocates `allocUnit`-byte
// blocks: every allocation unit a data span or a non-zero fill touches. Zero fills and
// blocks never mentioned stay holes and take nothing.
uint64_t rawImageDiskBytes(const std::vector<BlockSpan>& spans, uint32_t blockSize, uint64_t allocUnit);

// At most the size of the Android sparse file: the header, every data block as if it were
// a chunk of its own, a chunk per fill and per gap.
uint64_t sparseImageFileBytes(const std::vector<BlockSpan>& spans, uint32_t blockSize);

}  // namespace brelvane
