#pragma once
// CRC-32C (Castagnoli), which ext4, jbd2 and EROFS metadata carry.
#include <cstddef>
#include <cstdint>

namespace brelvane {

// Raw update without pre- or post-inversion, as the file systems chain it.
uint32_t crc32c(uint32_t crc, const void* data, size_t len);

}  // namespace brelvane
