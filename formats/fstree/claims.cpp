/*
 * Splits a claimed stretch into parts that earlier runs cover, which are counted, and gaps, which
 * become new runs; claim() never touches the budget, which only spend() lowers.
 */
#include "formats/fstree/claims.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace brelvane::fstree {

Claims::Repeat Claims::claim(uint64_t id, uint64_t first, uint64_t count) {
  const uint64_t end = first + count;
  // Runs are disjoint: the first that may overlap starts at or before FIRST.
  auto it = runs_.upper_bound(first);
  // With a run [0, 10), claiming 5 to 15 steps back to it: 5 units repeat, and [10, 15) is the
  // gap.
  if (it != runs_.begin() && std::prev(it)->second.end > first) --it;
  Repeat r;
  uint64_t pos = first;
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  for (; it != runs_.end() && it->first < end; ++it) {
    const uint64_t from = std::max(pos, it->first), to = std::min(end, it->second.end);
    if (r.units == 0) r.first = from, r.otherId = it->second.id;
    if (pos < it->first) gaps.emplace_back(pos, it->first);
    r.units += to - from;
    pos = to;
  }
  if (pos < end) gaps.emplace_back(pos, end);
  // Only gaps are stored, so runs stay disjoint and a unit keeps its first id.
  for (const auto& [from, to] : gaps) runs_[from] = {to, id};
  return r;
}

bool Claims::spend(uint64_t cost) {
  // Checked before subtracting, as the unsigned budget would wrap; a cost equal to what is left
  // passes.
  if (cost > left_) return false;
  left_ -= cost;
  return true;
}

}  // namespace brelvane::fstree
