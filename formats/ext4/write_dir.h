#pragma once
// Folders of a new ext4 image: their entries, as directory blocks (with checksum tails
// under metadata_csum) or inline in the inode.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "formats/ext4/write_plan.h"

namespace brelvane::ext4 {

// (name, inode, file type) in the order they are stored.
using DirEntries = std::vector<std::tuple<const std::string*, uint32_t, uint8_t>>;

uint32_t parentOf(const WritePlan& p, uint32_t ino);
// The folder's entries; "." and ".." first when `dots`.
DirEntries entriesOf(const WritePlan& p, uint32_t ino, bool dots);

// A small folder inline: the parent's number, then entries in i_block's other 56 bytes,
// the rest in the system.data value. False when the value would be larger than `maxTail`.
bool encodeInlineDir(uint32_t parentIno, const DirEntries& ents, uint32_t maxTail, std::string& iblock,
                     std::string& tail);

// The blocks of every folder not stored inline, into its ownBytes.
void buildDirectories(WritePlan& p);

}  // namespace brelvane::ext4
