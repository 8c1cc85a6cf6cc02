#pragma once
// Folder listings: blocks of 12-byte entries followed by their names, sorted by name.
#include <string>
#include <vector>

#include "formats/erofs/data.h"

namespace brelvane::erofs {

// Lists a folder ("." and ".." left out). A damaged block is reported through `error` and
// skipped, and so are the blocks after too many faults; a folder whose data cannot be read
// throws FormatError.
std::vector<fstree::DirItem> listDir(const Reader& fs, const Inode& dir, const ClaimBlocks& claim,
                                     const fstree::Report& error);

}  // namespace brelvane::erofs
