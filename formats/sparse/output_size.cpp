#include "formats/sparse/output_size.h"

#include "formats/sparse/sparse_format.h"

namespace brelvane {

uint64_t rawImageDiskBytes(const std::vector<BlockSpan>& spans, uint32_t blockSize, uint64_t allocUnit) {
  if (allocUnit == 0) allocUnit = blockSize;
  uint64_t units = 0, counted = 0;  // units up to `counted` are already in
  for (const BlockSpan& s : spans) {
    if (s.fill && s.value == 0) continue;
    uint64_t from = s.first * blockSize / allocUnit;
    uint64_t to = ((s.first + s.count) * blockSize + allocUnit - 1) / allocUnit;
    if (from < counted) from = counted;
    if (to > from) units += to - from, counted = to;
  }
  return units * allocUnit;
}

uint64_t sparseImageFileBytes(const std::vector<BlockSpan>& spans, uint32_t blockSize) {
  const uint64_t header = sizeof(sparse::ChunkHeader);
  uint64_t bytes = sizeof(sparse::FileHeader) + header;  // and the gap after the last span
  for (const BlockSpan& s : spans)
    bytes += header + (s.fill ? header + 4 : s.count * (header + blockSize));  // the gap before, the span
  return bytes;
}

}  // namespace brelvane
