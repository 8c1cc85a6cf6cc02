/*
 * Turns a file's runs into an ext4 extent tree. The runs are first cut into extents; up to four of
 * those sit directly in the inode's i_block, and more are packed into tree blocks level by level,
 * from the leaves up, until four or fewer entries remain for the root. treeBlocksFor repeats the
 * same arithmetic without building anything, so its count and the blocks buildExtentTree uses must
 * stay in step.
 */
#include "formats/ext4/write_extents.h"

#include <algorithm>
#include <cstring>

#include "formats/ext4/layout_csum.h"

namespace brelvane::ext4 {

namespace {

// Both header and entry take 12 bytes. A 4096-byte block holds 340 entries and ends at byte 4092,
// which leaves the last 4 bytes for the checksum.
uint32_t perTreeBlock(uint32_t blockSize) { return (blockSize - 12) / 12; }

}  // namespace

// A run longer than one extent may cover is split: 40000 blocks become extents of 32768 and 7232,
// with logical and physical starts advancing together.
std::vector<Extent> extentsOf(const std::vector<Run>& runs) {
  std::vector<Extent> ex;
  for (const Run& r : runs) {
    uint64_t done = 0;
    while (done < r.count) {
      uint64_t k = std::min<uint64_t>(r.count - done, kExtentInitMaxLen);
      Extent e{};
      e.ee_block = uint32_t(r.logical + done);
      e.ee_len = uint16_t(k);
      uint64_t at = r.start + done;
      e.ee_start_lo = uint32_t(at);
      e.ee_start_hi = uint16_t(at >> 32);
      ex.push_back(e);
      done += k;
    }
  }
  return ex;
}

// For 2000 extents in 4096-byte blocks: 6 leaves, then 1 index block above them, 7 in total.
uint32_t treeBlocksFor(uint32_t blockSize, size_t n) {
  uint32_t total = 0;
  uint64_t level = n;
  while (level > 4) {
    level = (level + perTreeBlock(blockSize) - 1) / perTreeBlock(blockSize);
    total += uint32_t(level);
  }
  return total;
}

std::vector<TreeBlock> buildExtentTree(const WritePlan& p, uint32_t ino, InodeRec& r) {
  std::vector<TreeBlock> below;
  std::vector<Extent> ex = extentsOf(r.runs);
  r.extents = true;
  auto header = [](uint8_t* at, uint16_t entries, uint16_t max, uint16_t depth) {
    ExtentHeader h{};
    h.eh_magic = kExtentMagic;
    h.eh_entries = entries;
    h.eh_max = max;
    h.eh_depth = depth;
    std::memcpy(at, &h, sizeof h);
  };
  if (ex.size() <= 4) {
    header(r.iblock, uint16_t(ex.size()), 4, 0);
    if (!ex.empty()) std::memcpy(r.iblock + 12, ex.data(), ex.size() * 12);  // a file of holes has none
    return below;
  }
  const auto& nrs = p.treeBlockNrs[ino];
  uint32_t per = perTreeBlock(p.geo.blockSize);
  uint32_t seed = p.csum ? inodeChecksumSeed(p.fsSeed, ino, 0) : 0;
  size_t next = 0;
  uint16_t depth = 0;
  std::vector<uint8_t> entries(ex.size() * 12);
  std::memcpy(entries.data(), ex.data(), entries.size());
  std::vector<uint32_t> firstLogical;
  for (auto& e : ex) firstLogical.push_back(e.ee_block);
  size_t count = ex.size();
  while (count > 4) {
    std::vector<uint8_t> upper;
    std::vector<uint32_t> upperFirst;
    for (size_t i = 0; i < count; i += per) {
      size_t k = std::min<size_t>(per, count - i);
      std::vector<uint8_t> blk(p.geo.blockSize, 0);
      header(blk.data(), uint16_t(k), uint16_t(per), depth);
      std::memcpy(blk.data() + 12, entries.data() + i * 12, k * 12);
      // Block numbers are consumed leaves first; at() throws if the plan allocated too few.
      uint64_t nr = nrs.at(next++);
      if (p.csum) storeLe32(blk.data() + 12 + per * 12, extentBlockChecksum(seed, blk.data()));
      below.push_back({nr, std::move(blk)});
      ExtentIndex idx{};
      // An index entry is keyed by the first logical block its child covers, so lookups can
      // descend by comparison.
      idx.ei_block = firstLogical[i];
      idx.ei_leaf_lo = uint32_t(nr);
      idx.ei_leaf_hi = uint16_t(nr >> 32);
      const uint8_t* ip = reinterpret_cast<const uint8_t*>(&idx);
      upper.insert(upper.end(), ip, ip + 12);
      upperFirst.push_back(firstLogical[i]);
    }
    entries = std::move(upper);
    firstLogical = std::move(upperFirst);
    count = firstLogical.size();
    ++depth;
  }
  header(r.iblock, uint16_t(count), 4, depth);
  std::memcpy(r.iblock + 12, entries.data(), count * 12);
  return below;
}

}  // namespace brelvane::ext4
