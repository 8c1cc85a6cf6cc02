#include "formats/ext4/read_claims.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace brelvane::ext4 {

BlockClaims::BlockClaims(const Reader& fs)
    : fs_(fs),
      shared_(fs.geo().roCompat & RO_COMPAT_SHARED_BLOCKS),
      sharedLeft_(fs.geo().blockCount * kSharedCopiesPerFsSize) {}

void BlockClaims::claim(uint32_t ino, uint64_t first, uint64_t count) {
  const uint64_t end = first + count;
  // Runs are disjoint: the first that may overlap starts at or before FIRST.
  auto it = runs_.upper_bound(first);
  if (it != runs_.begin() && std::prev(it)->second.end > first) --it;
  uint64_t overlap = 0, pos = first;
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  for (; it != runs_.end() && it->first < end; ++it) {
    const uint64_t from = std::max(pos, it->first), to = std::min(end, it->second.end);
    if (!shared_)
      fs_.fault("inode " + std::to_string(ino) + ": block " + std::to_string(from) +
                " also belongs to inode " + std::to_string(it->second.ino) +
                ", and the image does not say blocks are shared (shared_blocks)");
    if (pos < it->first) gaps.emplace_back(pos, it->first);
    overlap += to - from;
    pos = to;
  }
  if (pos < end) gaps.emplace_back(pos, end);
  if (overlap > sharedLeft_)
    fs_.fault("inode " + std::to_string(ino) + ": copies of shared blocks would pass " +
              std::to_string(kSharedCopiesPerFsSize) + " times the file system's size; the image is damaged");
  sharedLeft_ -= overlap;
  for (const auto& [from, to] : gaps) runs_[from] = {to, ino};
}

}  // namespace brelvane::ext4
