#pragma once
// Feature flags by the names mke2fs and dumpe2fs give them.
#include <cstdint>
#include <string>

namespace brelvane::ext4 {

// "has_journal ext_attr ..." for the set bits; unknown ones as "unknown_compat_N" and the like.
std::string featureNames(uint32_t compat, uint32_t incompat, uint32_t roCompat);

}  // namespace brelvane::ext4
