#pragma once
// Where an inode's bytes come from: flat blocks, a tail packed beside the inode, chunk
// tables (block maps or indexes), or compressed clusters decoded on the way.
#include <cstdint>
#include <functional>
#include <vector>

#include "formats/erofs/reader.h"
#include "formats/fstree/view.h"

namespace brelvane::erofs {

using fstree::Piece;

// Told of each stretch of image blocks read for the inode: BLOCKS from FIRST, giving BYTES
// of the file (decoded bytes for a compressed cluster). A packed tail is not told.
using ClaimBlocks = std::function<void(uint64_t first, uint64_t blocks, uint64_t bytes)>;

// Calls `emit` for the inode's data in order of file offset; holes are left out. Decoded
// bytes passed in a piece are valid during the call only. Throws FormatError (naming the
// inode) for a damaged map.
void forEachPiece(const Reader& fs, const Inode& in, const ClaimBlocks& claim,
                  const std::function<void(const Piece&)>& emit);

// The whole content of a small inode (folders, symlink targets); throws when it is larger
// than `limit`.
std::vector<uint8_t> readContent(const Reader& fs, const Inode& in, uint64_t limit, const ClaimBlocks& claim);

}  // namespace brelvane::erofs
