#pragma once
// The index of a compressed file in a new EROFS image: the map header and compacted 4-byte
// records, one per logical cluster (a block), each pair of records sharing the block address
// the kernel counts from.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/erofs/write_compress.h"

namespace brelvane::erofs {

// Bytes of the index area (map header and records) for a file of SIZE bytes.
uint64_t indexBytes(uint64_t size, uint32_t blockSize);

// The index area for EXTENTS (covering SIZE bytes, laid out from block BLKADDR on). BIG:
// clusters may hold more than one block (the first record after a head gives the count).
// TAIL_BYTES: the size of an inlined last extent, which follows the index in the inode.
std::string compactIndexes(const std::vector<Extent>& extents, uint64_t size, uint32_t blockSize,
                           uint32_t blkaddr, bool big, uint16_t tailBytes = 0);

}  // namespace brelvane::erofs
