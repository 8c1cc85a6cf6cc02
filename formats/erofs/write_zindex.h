#pragma once
// The index of a compressed file in a new EROFS image: the map header and compacted records,
// one per logical cluster (a block), in packs that share the block address the kernel counts
// from: 4-byte records in pairs up to a 32-byte boundary and at the end, 2-byte records in packs
// of 16 between them.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/erofs/write_compress.h"

namespace brelvane::erofs {

// Bytes of the index area (map header and records) for a file of SIZE bytes whose inode and
// inline attributes take HEAD_BYTES (where the index starts decides how its records are packed).
uint64_t indexBytes(uint64_t size, uint32_t blockSize, uint64_t headBytes);

// The index area for EXTENTS (covering SIZE bytes, laid out from block BLKADDR on), after an
// inode and attributes of HEAD_BYTES. BIG:
// clusters may hold more than one block (the first record after a head gives the count).
// TAIL_BYTES: the size of an inlined last extent, which follows the index in the inode.
std::string compactIndexes(const std::vector<Extent>& extents, uint64_t size, uint32_t blockSize,
                           uint64_t headBytes, uint32_t blkaddr, bool big, uint16_t tailBytes = 0);

}  // namespace brelvane::erofs
