/*
 * Keeps a hash table of blocks already stored, with linear probing over a power-of-two number of
 * slots. findOrAdd hashes a block, walks the slots from there, and reads each candidate of equal
 * hash back through the caller's function to compare its bytes. The scratch buffer is reused
 * between calls, so calls on one index must not overlap.
 */
#include "formats/ext4/write_share.h"

#include <cstring>

namespace brelvane::ext4 {

namespace {

constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ull, kMulB = 0xC2B2AE3D27D4EB4Full;

uint64_t mix(uint64_t h) {
  h ^= h >> 29;
  h *= kMulB;
  h ^= h >> 32;
  return h;
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// Four independent lanes of multiply-rotate over 8-byte words, folded at the end.
uint64_t blockHash(const uint8_t* data, size_t size) {
  uint64_t lane[4] = {kMulA, kMulB, kMulA ^ size, kMulB ^ size};
  size_t i = 0;
  for (; i + 32 <= size; i += 32)
    for (int k = 0; k < 4; ++k) {
      uint64_t v = lane[k] + load64(data + i + 8 * k) * kMulB;
      lane[k] = ((v << 31) | (v >> 33)) * kMulA;
    }
  uint64_t h = size * kMulA;
  for (int k = 0; k < 4; ++k) h = (h ^ mix(lane[k])) * kMulA;
  // Bytes past the last full 32 are mixed in singly.
  for (; i < size; ++i) h = (h ^ data[i]) * kMulB;
  return mix(h);
}

SharedBlockIndex::SharedBlockIndex(uint32_t blockSize, size_t maxBlocks, ReadBack readBack)
    : blockSize_(blockSize),
      maxBlocks_(maxBlocks),
      readBack_(std::move(readBack)),
      slots_(1024, Slot{0, {}}) {}

void SharedBlockIndex::grow() {
  std::vector<Slot> old(slots_.size() * 2, Slot{0, {}});
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.ref.ino) continue;
    size_t i = size_t(s.hash) & mask;
    while (slots_[i].ref.ino) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::optional<BlockRef> SharedBlockIndex::findOrAdd(const uint8_t* block, BlockRef here) {
  const uint64_t h = blockHash(block, blockSize_);
  const size_t mask = slots_.size() - 1;
  size_t i = size_t(h) & mask;
  for (; slots_[i].ref.ino; i = (i + 1) & mask) {
    if (slots_[i].hash != h) continue;
    scratch_.resize(blockSize_);
    readBack_(slots_[i].ref, scratch_.data());
    if (std::memcmp(scratch_.data(), block, blockSize_) == 0) return slots_[i].ref;
  }
  // The probe ended on the empty slot i, where the block goes unless the limit is reached.
  if (used_ >= maxBlocks_) return std::nullopt;
  slots_[i] = {h, here};
  // Growing past three quarters, at the 769th block in 1024 slots, keeps an empty slot for each
  // probe to end on.
  if (++used_ * 4 > slots_.size() * 3) grow();
  return std::nullopt;
}

}  // namespace brelvane::ext4
