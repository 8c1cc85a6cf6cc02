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

// Calls `emit` for the inode's data in order of file offset; holes are left out. Decoded
// bytes passed in a piece are valid during the call only. Throws FormatError (naming the
// inode) for a damaged map.
void forEachPiece(const Reader& fs, const Inode& in, const std::function<void(const Piece&)>& emit);

// The whole content of a small inode (folders, symlink targets); throws when it is larger
// than `limit`.
std::vector<uint8_t> readContent(const Reader& fs, const Inode& in, uint64_t limit);

}  // namespace brelvane::erofs
