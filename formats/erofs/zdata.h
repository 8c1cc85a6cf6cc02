#pragma once
// Compressed files: the logical cluster indexes (full 8-byte records or compacted 2- and
// 4-byte packs) turned into extents, each decoded from its physical cluster with LZ4 or
// copied when stored plain. Big physical clusters, zero padding before the compressed bytes
// and a last cluster packed beside the inode are handled.
#include <functional>

#include "formats/erofs/data.h"

namespace brelvane::erofs {

// INTO, when given, holds the file's size: decoded bytes go there at their offsets in the
// file, and the pieces emitted point into it.
void decodeCompressed(const Reader& fs, const Inode& in, const ClaimBlocks& claim,
                      const std::function<void(const fstree::Piece&)>& emit, uint8_t* into = nullptr);

}  // namespace brelvane::erofs
