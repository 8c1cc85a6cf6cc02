#include "formats/erofs/write_place.h"

#include <algorithm>
#include <numeric>

#include "formats/erofs/layout.h"

namespace brelvane::erofs {

namespace {

// The root's offset: right after START when it fits the rest of that block, else the next block.
uint64_t rootAt(uint64_t start, uint64_t rootBytes, uint32_t blockSize) {
  const uint64_t first = (start + kSlotSize - 1) / kSlotSize * kSlotSize;
  if (first % blockSize + std::min<uint64_t>(rootBytes, blockSize) <= blockSize) return first;
  return (first + blockSize - 1) / blockSize * blockSize;
}

}  // namespace

uint64_t frontBlocks(uint64_t start, uint64_t rootBytes, uint32_t blockSize) {
  return (rootAt(start, rootBytes, blockSize) + rootBytes + blockSize - 1) / blockSize;
}

uint64_t placeInodes(const std::vector<uint64_t>& bytes, uint64_t start, uint32_t blockSize,
                     std::vector<uint64_t>& offsets) {
  const uint64_t slotsPerBlock = blockSize / kSlotSize;
  offsets.assign(bytes.size(), 0);
  if (bytes.empty()) return start;
  // roomy[r]: blocks with r free slots at their end.
  std::vector<std::vector<uint64_t>> roomy(slotsPerBlock + 1);
  uint64_t end = 0;
  uint64_t fresh = 0;  // the first block nothing uses, once the root is placed
  auto put = [&](size_t i, uint64_t at) {
    offsets[i] = at;
    end = std::max(end, at + bytes[i]);
    const uint64_t used = (at + bytes[i]) % blockSize;
    if (used) roomy[(blockSize - used) / kSlotSize].push_back((at + bytes[i]) / blockSize);
  };
  auto place = [&](size_t i) {
    const uint64_t slots = bytes[i] / kSlotSize;
    if (slots <= slotsPerBlock) {
      for (uint64_t r = slots; r <= slotsPerBlock; ++r) {
        if (roomy[r].empty()) continue;
        const uint64_t block = roomy[r].back();
        roomy[r].pop_back();
        return put(i, block * blockSize + (slotsPerBlock - r) * kSlotSize);
      }
    }
    put(i, fresh * blockSize);
    fresh += (slots + slotsPerBlock - 1) / slotsPerBlock;
  };

  // The root first; the rest of the block before it, when it did not fit there, is room.
  const uint64_t first = (start + kSlotSize - 1) / kSlotSize * kSlotSize;
  const uint64_t root = rootAt(start, bytes[0], blockSize);
  if (root != first) roomy[(blockSize - first % blockSize) / kSlotSize].push_back(first / blockSize);
  put(0, root);
  fresh = frontBlocks(start, bytes[0], blockSize);
  std::vector<size_t> order(bytes.size() - 1);
  std::iota(order.begin(), order.end(), size_t(1));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
  for (size_t i : order) place(i);
  return end;
}

}  // namespace brelvane::erofs
