/*
 * Gives partitions whose image size no longer matches their extents new places on the first block
 * device. layOut() picks those names, checks the group limits of each slot against the new sizes,
 * and builds a FreeSpace around the sectors that the kept partitions hold. FreeSpace then serves
 * the names in turn, each request taking from what the earlier ones left. The metadata is changed
 * only in the last loop, so a failure leaves it as it was.
 */
#include "formats/super/plan.h"

#include <algorithm>
#include <vector>

#include "formats/io/error.h"

namespace brelvane::super {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

uint64_t roundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Free sectors of a block device, handed out first-fit at its alignment.
class FreeSpace {
 public:
  FreeSpace(const BlockDevice& d, const std::vector<std::pair<uint64_t, uint64_t>>& usedIn,
            uint64_t blockSectors)
      : blockSectors_(blockSectors) {
    align_ = std::max<uint64_t>(1, d.alignment / kSectorSize);
    offset_ = (d.alignmentOffset / kSectorSize) % align_;
    auto used = usedIn;
    std::sort(used.begin(), used.end());
    // AT is the highest end of a used range so far, so overlapping or nested ranges open no false
    // gap. With a first sector of 8 and used ranges 8-40, 16-24 and 64-80, the gaps are 40-64 and
    // 80 to END. One pass is enough because the ranges are sorted.
    uint64_t at = d.firstLogicalSector;
    const uint64_t end = d.size / kSectorSize;
    for (const auto& [s, e] : used) {
      if (s > at) free_.push_back({at, std::min(s, end)});
      at = std::max(at, e);
    }
    if (at < end) free_.push_back({at, end});
  }

  // Extents for SECTORS more sectors; empty when they do not fit.
  std::vector<Extent> take(uint64_t sectors) {
    std::vector<Extent> out;
    auto saved = free_;
    for (auto& [s, e] : free_) {
      if (sectors == 0) break;
      // The first sector at or after S that lies OFFSET_ past a multiple of ALIGN_: with ALIGN_ 8
      // and OFFSET_ 3, S = 10 gives 11. S below OFFSET_ is a case of its own because the unsigned
      // subtraction would wrap.
      uint64_t start = s < offset_ ? offset_ : roundUp(s - offset_, align_) + offset_;
      if (start >= e) continue;
      // Whole blocks only: with 8-sector blocks, a gap of 19 sectors gives 16. SECTORS has to be a
      // multiple of the block, or its remainder could not be placed.
      uint64_t n = std::min(e - start, sectors) / blockSectors_ * blockSectors_;
      if (n == 0) continue;
      out.push_back(Extent{n, kTargetLinear, start, 0});
      s = start + n;
      sectors -= n;
    }
    if (sectors != 0) {
      // A failed request uses up nothing, so leftBytes() then reports the room there was before
      // it.
      free_ = saved;
      return {};
    }
    return out;
  }

  uint64_t leftBytes() const {  // what take() could still hand out
    uint64_t n = 0;
    for (const auto& [s, e] : free_) {
      uint64_t start = s < offset_ ? offset_ : roundUp(s - offset_, align_) + offset_;
      if (start < e) n += (e - start) / blockSectors_ * blockSectors_;
    }
    return n * kSectorSize;
  }

 private:
  uint64_t blockSectors_, align_, offset_;
  std::vector<std::pair<uint64_t, uint64_t>> free_;
};

}  // namespace

void layOut(Metadata& m, const std::map<std::string, ImageSize>& images) {
  const uint64_t block = m.geometry.logicalBlockSize;
  // The partitions to lay out again, in the order they first appear, with their new size.
  std::vector<std::string> order;
  std::map<std::string, uint64_t> newBytes;
  for (const Slot& s : m.slots)
    for (const Partition& p : s.partitions) {
      auto img = images.find(p.name);
      if (img == images.end() || newBytes.count(p.name)) continue;
      // The exact image size is compared, not the rounded one: with 4096-byte blocks, a 5000-byte
      // image is laid out again even where its extents already hold 8192.
      if (img->second.bytes == p.bytes() && !p.extents.empty()) continue;
      // Zero has to stop here, because take() answers zero sectors with the same empty list that
      // means no room.
      if (img->second.bytes == 0) fail(img->second.path, "is empty");
      order.push_back(p.name);
      newBytes[p.name] = roundUp(img->second.bytes, block);
    }
  if (order.empty()) return;

  // Groups first: each slot's groups hold their partitions' new sizes.
  for (const Slot& s : m.slots)
    for (uint32_t gi = 0; gi < s.groups.size(); ++gi) {
      const Group& g = s.groups[gi];
      if (g.maximumSize == 0) continue;
      uint64_t sum = 0;
      // The last resized partition of the group, which the message names. It stays null when none
      // is resized, and an excess is then not reported here.
      const Partition* grown = nullptr;
      for (const Partition& p : s.partitions) {
        if (p.group != gi) continue;
        auto nb = newBytes.find(p.name);
        sum += nb == newBytes.end() ? p.bytes() : nb->second;
        if (nb != newBytes.end()) grown = &p;
      }
      if (sum <= g.maximumSize || !grown) continue;
      const uint64_t need = newBytes[grown->name];
      const uint64_t others = sum - need;
      // With a maximum of 100, others at 70 and a need of 50, the message says 30 left.
      const uint64_t left = others < g.maximumSize ? g.maximumSize - others : 0;
      fail(images.at(grown->name).path, "group " + g.name + " has " + num(left) +
                                            " bytes left of its maximum size " + num(g.maximumSize) + "; " +
                                            grown->name + " needs " + num(need));
    }

  // The sectors that stay taken: every linear extent, in any slot, of the partitions kept.
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const Slot& s : m.slots)
    for (const Partition& p : s.partitions) {
      // Old sectors of the partitions laid out again count as free, so an image can grow over its
      // own former place.
      if (newBytes.count(p.name)) continue;
      for (const Extent& e : p.extents)
        if (e.type == kTargetLinear && e.device == 0) used.push_back({e.start, e.start + e.sectors});
    }
  const BlockDevice& device = m.slots[0].devices[0];
  FreeSpace space(device, used, block / kSectorSize);
  std::map<std::string, std::vector<Extent>> placed;
  for (const std::string& name : order) {
    const uint64_t need = newBytes[name];
    placed[name] = space.take(need / kSectorSize);
    if (placed[name].empty())
      fail(images.at(name).path, "block device " + device.name + " has " + num(space.leftBytes()) +
                                     " bytes left; " + name + " needs " + num(need));
  }
  // All slots that list a name get the same extents and so share one copy of its data.
  for (Slot& s : m.slots)
    for (Partition& p : s.partitions) {
      auto it = placed.find(p.name);
      if (it != placed.end()) p.extents = it->second;
    }
}

}  // namespace brelvane::super
